#!/usr/bin/python3
# An independent TLS 1.0 pseudo-random function (RFC 2246, section 5), for the
# key-expansion tests. Commands, one per line on standard input:
#   prf <secret-hex> <seed-hex> <olen>              -> output hex ("-" is empty)
#   expand <pre_master> <c_r1> <s_r1> <c_r2> <s_r2> <c_sid> <s_sid> -> 256-byte key block hex
import hashlib
import hmac
import sys


def p_hash(name, secret, seed, olen):
    out = b""
    a = hmac.new(secret, seed, name).digest()
    while len(out) < olen:
        out += hmac.new(secret, a + seed, name).digest()
        a = hmac.new(secret, a, name).digest()
    return out[:olen]


def prf(secret, seed, olen):
    half = (len(secret) + 1) // 2
    s1 = secret[:half]
    s2 = secret[len(secret) - half:]
    md5 = p_hash(hashlib.md5, s1, seed, olen)
    sha = p_hash(hashlib.sha1, s2, seed, olen)
    return bytes(x ^ y for x, y in zip(md5, sha))


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "prf":
        h = [bytes.fromhex("" if x == "-" else x) for x in w[1:3]]
        print(prf(h[0], h[1], int(w[3])).hex())
    elif w[0] == "expand":
        pm, cr1, sr1, cr2, sr2, csid, ssid = (bytes.fromhex(x) for x in w[1:8])
        master = prf(pm, b"Corvane master secret" + cr1 + sr1, 48)
        print(prf(master, b"Corvane key expansion" + cr2 + sr2 + csid + ssid, 256).hex())
    sys.stdout.flush()
