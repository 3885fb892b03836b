#!/bin/sh
# Builds the test PKI in the current directory with the openssl command line.
set -e
exec 2>pki.log
O=openssl
cat > ext.cnf <<'X'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[server]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
nsCertType=server
[client]
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth
nsCertType=client
[plain]
basicConstraints=CA:FALSE
X
ec() { $O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
# name subject issuer-prefix ext serial
sign() {
  $O req -new -key "$1.key" -subj "$2" -out "$1.csr"
  $O x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -set_serial "$5" -days 3650 \
     -extfile ext.cnf -extensions "$4" -out "$1.crt"
}
ec root.key
$O req -x509 -new -key root.key -subj "/C=US/O=Corvane Test/CN=Test Root CA" -days 3650 -out root.crt
ec inter.key; sign inter "/C=US/O=Corvane Test/CN=Test Intermediate CA" root ca 2
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
sign server "/C=US/O=Corvane Test/CN=server.example.net" inter server 0x1234ABCD
cat server.crt inter.crt > server-chain.crt
ec client.key; sign client "/C=US/O=Corvane Test/OU=Road Warriors/CN=client one" root client 3
ec plain.key; sign plain "/C=US/O=Corvane Test/CN=plain-client" root plain 4
ec revoked.key; sign revoked "/C=US/O=Corvane Test/CN=revoked-client" root client 5
ec long.key; sign long "/C=US/O=Corvane Test/CN=$(printf 'a%.0s' $(seq 1 64))" root client 6
ec bigserial.key; sign bigserial "/C=US/O=Corvane Test/CN=bigserial" root client 0x$(printf 'AB%.0s' $(seq 1 60))
# Another CA and a client under it.
ec other.key
$O req -x509 -new -key other.key -subj "/C=US/O=Other Test/CN=Other CA" -days 3650 -out other.crt
ec stranger.key; sign stranger "/C=US/O=Other Test/CN=stranger" other client 7
# CRLs: the root revokes "revoked"; the other CA revokes nothing.
mkdir -p ca_db
: > ca_db/index.txt
echo 01 > ca_db/crlnumber
cat > crl.cnf <<'X'
[ca]
default_ca=d
[d]
database=ca_db/index.txt
crlnumber=ca_db/crlnumber
default_md=sha256
default_crl_days=3650
X
$O ca -config crl.cnf -keyfile root.key -cert root.crt -revoke revoked.crt
$O ca -config crl.cnf -keyfile root.key -cert root.crt -gencrl -out root.crl
: > ca_db/index.txt
$O ca -config crl.cnf -keyfile other.key -cert other.crt -gencrl -out other.crl
# PKCS#12: without and with a password, both carrying the root CA.
$O pkcs12 -export -inkey client.key -in client.crt -certfile root.crt -passout pass: -out client.p12
$O pkcs12 -export -inkey client.key -in client.crt -certfile root.crt -passout pass:p12secret -out client-pw.p12
base64 client.p12 > client.p12.b64
# The client key under a passphrase.
$O pkey -in client.key -aes256 -passout pass:keysecret -out client-enc.key
printf 'keysecret\n' > keypass.txt
# Keys beside a certificate that is not theirs: plain-client's key under a
# passphrase, and a PKCS#12 file with that key and the certificates of client
# one and the root.
$O pkey -in plain.key -aes256 -passout pass:keysecret -out plain-enc.key
cat client.crt root.crt > mismatch-certs.crt
$O pkcs12 -export -nocerts -inkey plain.key -certfile mismatch-certs.crt -passout pass: -out mismatch.p12
base64 mismatch.p12 > mismatch.p12.b64
$O genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
# Fingerprints and serials as the command line prints them.
for c in server inter root client; do
  $O x509 -in $c.crt -noout -fingerprint -sha1 | sed 's/.*=//' | tr 'A-F' 'a-f' > $c.sha1
done
# Three CA certificates, two with the same subject.
ec root2.key
$O req -x509 -new -key root2.key -subj "/C=US/O=Corvane Test/CN=Test Root CA" -days 3650 -out root2.crt
cat root.crt root2.crt other.crt > three-cas.crt
