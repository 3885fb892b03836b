// The TLS context of the control channel: library set-up, certificates, keys
// and CAs (PEM, PKCS#12, inline text), the process-wide credentials, the info
// callback, the connection summary and the cipher listing.
#include "crypto/ssl.h"

#include "config/options.h"
#include "core/misc.h"
#include "crypto/crypto_backend.h"
#include "crypto/pkcs11.h"
#include "manage/manage.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>

// Builds the SSL_CTX of the control channel and keeps the process-wide passwords that feed it.
// init_ssl takes the identity from one source, PKCS#12, PKCS#11 or PEM, and then adds CAs, the
// certificate chain, peer verification and ciphers. Decoding an encrypted key calls back into
// pem_password_callback, which draws on passbuf and prompts when that is empty. Failures take two
// ways out: a fatal msg, after which the code relies on not continuing, or a null context for an
// identity that could not be loaded. Several decisions read the library's error queue, so the
// places where it is cleared matter.
int mydata_index = -1;
struct user_pass passbuf;
struct user_pass auth_user_pass;
bool auth_user_pass_enabled = false;
char *auth_challenge = nullptr;
const char *x509_username_field = nullptr;

static EVP_PKEY *rsa_tmp = nullptr;

static const char *const INLINE_TAG = "[[INLINE]]";

// "[[INLINE]]" with inline text present.
static bool is_inline(const char *file, const char *inline_text)
{
    // A tag without its text gives false, and the callers then treat the tag as an ordinary path.
    return file && !strcmp(file, INLINE_TAG) && inline_text;
}

// ---------------------------------------------------------------- library

void ssl_set_mydata_index()
{
    // Each call reserves a new slot, so a second one would move mydata_index away from the slot
    // that existing SSL objects were filled under. The library returns -1 when it cannot reserve
    // one.
    mydata_index = SSL_get_ex_new_index(0, (void *)"struct session *", nullptr, nullptr, nullptr);
    ASSERT(mydata_index >= 0);
}

void init_ssl_lib()
{
    // The library's configuration file could change protocol and cipher defaults under us.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    init_crypto_lib();
    ssl_set_mydata_index();
}

void free_ssl_lib()
{
    // Cipher, digest and error tables are released by the library itself at exit.
    uninit_crypto_lib();
}

// ---------------------------------------------------------------- credentials

void pem_password_setup(const char *auth_file)
{
    // A held password wins and auth_file is then not looked at. An early call with a file can thus
    // preload what pem_password_callback, which passes no file, finds later.
    if (!strlen(passbuf.password))
        get_user_pass(&passbuf, auth_file, "Private Key", UP_ASK_MANAGEMENT | UP_SENSITIVE | UP_PASSWORD_ONLY);
}

int pem_password_callback(char *buf, int size, int, void *)
{
    if (!buf || size <= 0)
        return 0;
    pem_password_setup(nullptr);
    // The copy has to end in a terminator, because the length returned below is measured in buf
    // and not in passbuf: a pass phrase cut to fit reports its shortened length.
    strncpynt(buf, passbuf.password, (size_t)size);
    // Purging has to follow the copy, since it may wipe passbuf. Once the password is empty, the
    // next request prompts again through pem_password_setup.
    purge_user_pass(&passbuf, false);
    return (int)strlen(buf);
}

void auth_user_pass_setup(const char *auth_file)
{
    // Set even when the credentials are already held, so the flag says that user-name
    // authentication is on, not that a prompt took place.
    auth_user_pass_enabled = true;
    // Unlike passbuf, which is judged by its password being empty, this record is judged by its
    // defined flag.
    if (!auth_user_pass.defined)
        get_user_pass_cr(&auth_user_pass, auth_file, "Auth", UP_ASK_MANAGEMENT | UP_SENSITIVE, auth_challenge);
}

void ssl_set_auth_nocache()
{
    // Only marks the two records; what they already hold stays until they are purged.
    passbuf.nocache = true;
    auth_user_pass.nocache = true;
}

void ssl_purge_auth_challenge()
{
    free(auth_challenge);
    // free accepts null, so with this reset a repeated purge does nothing, and
    // auth_user_pass_setup cannot pass on a freed string.
    auth_challenge = nullptr;
}

void ssl_put_auth_challenge(const char *cr_str)
{
    // Only one challenge is kept, so the old one is freed before the new one is copied. For that
    // reason cr_str must not point into auth_challenge itself.
    ssl_purge_auth_challenge();
    auth_challenge = string_alloc(cr_str, nullptr);
}

void ssl_purge_auth()
{
    pkcs11_logout();
    purge_user_pass(&passbuf, true);
    purge_user_pass(&auth_user_pass, true);
    ssl_purge_auth_challenge();
}

// ---------------------------------------------------------------- callbacks

EVP_PKEY *tmp_rsa_cb(SSL *, int, int keylength)
{
    // The static pointer keeps ownership, so a caller must not free the key it gets.
    if (!rsa_tmp) {
        msg(LOGF_TLS_INFO, "Generating temp (%d bit) RSA key", keylength);
        rsa_tmp = EVP_RSA_gen((unsigned int)keylength);  // public exponent 65537
        if (!rsa_tmp)
            msg(LOGF_FATAL | LOGF_TLSERR, "Cannot generate temp (%d bit) RSA key", keylength);
    }
    return rsa_tmp;
}

void info_callback(const SSL *s, int where, int ret)
{
    // where is a bit mask: SSL_CB_LOOP marks a state change and SSL_CB_ALERT an alert, whose level
    // and description are packed into ret. Other events, such as the start and end of a handshake,
    // are passed over.
    if (where & SSL_CB_LOOP) {
        // Testing the level first saves looking up the state strings at every handshake step when
        // the message would not be shown.
        if (check_debug_level(LOGF_DEBUG8))
            msg(LOGF_DEBUG8, "SSL state (%s): %s",
                where & SSL_ST_CONNECT ? "connect" : where & SSL_ST_ACCEPT ? "accept" : "undefined",
                SSL_state_string_long(s));
    } else if (where & SSL_CB_ALERT) {
        if (check_debug_level(LOGF_DEBUG8))
            msg(LOGF_DEBUG8, "SSL alert (%s): %s: %s", where & SSL_CB_READ ? "read" : "write",
                SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    }
}

void print_details(SSL *c_ssl, const char *prefix)
{
    char s1[256];
    char s2[256];
    // A cipher is set only once it has been negotiated, so this summary belongs after the
    // handshake.
    const SSL_CIPHER *ciph = SSL_get_current_cipher(c_ssl);
    snprintf(s1, sizeof(s1), "%s %s, cipher %s %s", prefix, SSL_get_version(c_ssl), SSL_CIPHER_get_version(ciph),
             SSL_CIPHER_get_name(ciph));
    // Stays empty when the peer sent no certificate, when its key cannot be read, or when the key
    // is neither RSA nor DSA; the line then ends with the cipher name. A 2048-bit RSA key appends
    // ", 2048 bit RSA".
    s2[0] = 0;
    // The get1 call hands over a reference, as does X509_get_pubkey below, so both objects must be
    // freed here.
    X509 *cert = SSL_get1_peer_certificate(c_ssl);
    if (cert) {
        EVP_PKEY *pkey = X509_get_pubkey(cert);
        if (pkey) {
            const int id = EVP_PKEY_get_base_id(pkey);
            if (id == EVP_PKEY_RSA)
                snprintf(s2, sizeof(s2), ", %d bit RSA", EVP_PKEY_get_bits(pkey));
            else if (id == EVP_PKEY_DSA)
                snprintf(s2, sizeof(s2), ", %d bit DSA", EVP_PKEY_get_bits(pkey));
            EVP_PKEY_free(pkey);
        }
        X509_free(cert);
    }
    // A key the library cannot read leaves errors queued; they belong to no later call.
    ERR_clear_error();
    msg(LOGF_TLS_INFO, "%s%s", s1, s2);
}

// A context and connection of the control channel's protocol range, for the listings.
static SSL *listing_ssl(SSL_CTX **ctx)
{
    *ctx = SSL_CTX_new(TLS_method());
    if (!*ctx)
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot create SSL_CTX object");
    // The same limits as in init_ssl, so that the listing leaves out ciphers that exist only in
    // TLS 1.3.
    SSL_CTX_set_min_proto_version(*ctx, TLS_VERSION_MIN);
    SSL_CTX_set_max_proto_version(*ctx, TLS_VERSION_MAX);
    SSL *ssl = SSL_new(*ctx);
    if (!ssl)
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot create SSL object");
    // The caller frees both objects: the returned connection and the context left in *ctx.
    return ssl;
}

void show_available_tls_ciphers()
{
    SSL_CTX *ctx;
    SSL *ssl = listing_ssl(&ctx);
    // The ciphers this protocol range can use, in order of preference.
    STACK_OF(SSL_CIPHER) *sk = SSL_get1_supported_ciphers(ssl);
    printf("Available TLS Ciphers,\n");
    printf("listed in order of preference:\n\n");
    for (int i = 0; sk && i < sk_SSL_CIPHER_num(sk); ++i)
        printf("%s\n", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(sk, i)));
    printf("\n");
    fflush(stdout);
    // Frees the list alone; the cipher entries are constant objects of the library.
    sk_SSL_CIPHER_free(sk);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

void get_highest_preference_tls_cipher(char *buf, int size)
{
    SSL_CTX *ctx;
    SSL *ssl = listing_ssl(&ctx);
    STACK_OF(SSL_CIPHER) *sk = SSL_get1_supported_ciphers(ssl);
    // With no usable cipher the name falls back to an empty string, so buf is still filled in.
    const char *name = sk && sk_SSL_CIPHER_num(sk) > 0 ? SSL_CIPHER_get_name(sk_SSL_CIPHER_value(sk, 0)) : "";
    strncpynt(buf, name, (size_t)size);
    sk_SSL_CIPHER_free(sk);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// ---------------------------------------------------------------- inline material

static BIO *mem_bio_of(const char *text)
{
    // The -1 makes the library measure the text up to its terminator. The BIO reads the caller's
    // memory in place, so text must outlive it.
    return BIO_new_mem_buf(text, -1);
}

int use_inline_certificate_file(SSL_CTX *ctx, const char *cert_string)
{
    int ret = 0;
    BIO *in = mem_bio_of(cert_string);
    if (in) {
        // Takes the first certificate in the text only.
        X509 *x = PEM_read_bio_X509(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                    SSL_CTX_get_default_passwd_cb_userdata(ctx));
        if (x) {
            ret = SSL_CTX_use_certificate(ctx, x);
            // The context took its own reference if the call succeeded, so this one is dropped in
            // either case.
            X509_free(x);
        }
        BIO_free(in);
    }
    return ret;
}

// The first PEM private key of the stream (the context's password callback
// serves any pass phrase); null when none can be read, and frees the stream.
static EVP_PKEY *read_PrivateKey(SSL_CTX *ctx, BIO *in)
{
    // Accepting null lets callers pass the result of a BIO constructor straight in, and a stream
    // that failed to open looks like an unreadable key.
    if (!in)
        return nullptr;
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                             SSL_CTX_get_default_passwd_cb_userdata(ctx));
    BIO_free(in);
    return pkey;
}

int use_inline_PrivateKey_file(SSL_CTX *ctx, const char *key_string)
{
    EVP_PKEY *pkey = read_PrivateKey(ctx, mem_bio_of(key_string));
    const int ret = pkey ? SSL_CTX_use_PrivateKey(ctx, pkey) : 0;
    // Null is accepted here, and on success the context keeps its own reference.
    EVP_PKEY_free(pkey);
    return ret;
}

int use_inline_load_verify_locations(SSL_CTX *ctx, const char *ca_string)
{
    BIO *in = mem_bio_of(ca_string);
    if (!in)
        return 0;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    // Text without any certificate leaves this at 1. load_ca still stops on such text, because
    // use_inline_load_client_CA_file then returns null.
    int ret = store ? 1 : 0;
    while (ret) {
        X509 *x = PEM_read_bio_X509(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                    SSL_CTX_get_default_passwd_cb_userdata(ctx));
        if (!x)
            break;  // the end of the text
        if (!X509_STORE_add_cert(store, x))
            ret = 0;
        // The store holds its own reference to an added certificate, so x is released whether or
        // not the add worked.
        X509_free(x);
    }
    BIO_free(in);
    if (ret)
        ERR_clear_error();  // the read past the last certificate queued an error
    return ret;
}

static int xname_cmp(const X509_NAME *const *a, const X509_NAME *const *b)
{
    // The stack passes pointers to its elements, which are pointers themselves, hence the extra
    // dereference.
    return X509_NAME_cmp(*a, *b);
}

STACK_OF(X509_NAME) *use_inline_load_client_CA_file(SSL_CTX *ctx, const char *ca_string)
{
    STACK_OF(X509_NAME) *ret = nullptr;
    // Two stacks hold the same name pointers: sk has a comparison function and serves only to find
    // duplicates, while ret keeps the names in the order of the text and owns them. Subjects A, B,
    // A give a result of A, B.
    STACK_OF(X509_NAME) *sk = sk_X509_NAME_new(xname_cmp);
    BIO *in = mem_bio_of(ca_string);
    bool failed = !sk || !in;
    while (!failed) {
        X509 *x = PEM_read_bio_X509(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                    SSL_CTX_get_default_passwd_cb_userdata(ctx));
        if (!x)
            break;
        // Created with the first certificate, so that null also tells the caller that none was
        // found.
        if (!ret)
            ret = sk_X509_NAME_new_null();
        // The subject name belongs to x, which is freed at the end of each round, so the list
        // needs a copy.
        X509_NAME *xn = ret ? X509_get_subject_name(x) : nullptr;
        xn = xn ? X509_NAME_dup(xn) : nullptr;
        if (!xn) {
            failed = true;
        } else if (sk_X509_NAME_find(sk, xn) >= 0) {
            X509_NAME_free(xn);  // an equal name is already listed
        } else {
            sk_X509_NAME_push(sk, xn);
            sk_X509_NAME_push(ret, xn);
        }
        X509_free(x);
    }
    if (failed && ret) {
        sk_X509_NAME_pop_free(ret, X509_NAME_free);
        ret = nullptr;
    }
    // Frees the container only: the names belong to ret, or were freed with it just above.
    sk_X509_NAME_free(sk);
    BIO_free(in);
    if (ret)
        ERR_clear_error();
    return ret;
}

// ---------------------------------------------------------------- the context

// The reason code of the first error the library queued.
static int first_error_reason()
{
    // Peeking leaves the error queued, so a later message can still report it.
    return ERR_GET_REASON(ERR_peek_error());
}

// Whether the first or the last queued error has this reason (the key decoders
// queue theirs behind others, so the first one alone does not tell a wrong password).
static bool error_queue_has_reason(int reason)
{
    return ERR_GET_REASON(ERR_peek_error()) == reason || ERR_GET_REASON(ERR_peek_last_error()) == reason;
}

static void load_dh_params(SSL_CTX *ctx, const struct options *options)
{
    BIO *bio;
    if (is_inline(options->dh_file, options->dh_file_inline)) {
        bio = mem_bio_of(options->dh_file_inline);
        if (!bio)
            msg(LOGF_FATAL | LOGF_TLSERR, "Cannot open memory BIO for inline DH parameters");
    } else {
        bio = BIO_new_file(options->dh_file, "r");
        if (!bio)
            msg(LOGF_FATAL | LOGF_TLSERR, "Cannot open %s for DH parameters", np(options->dh_file));
    }
    EVP_PKEY *dh = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    // The PEM reader accepts parameters of other key types too, so the type has to be checked
    // before they are used as DH parameters.
    if (!dh || EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH)
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load DH parameters from %s", np(options->dh_file));
    // The size is that of the prime in bytes, so 256 bytes are logged as 2048 bits. It is read now
    // because dh belongs to the context after the next call.
    const int bits = 8 * EVP_PKEY_get_size(dh);
    // The context takes this reference.
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx, dh))
        msg(LOGF_FATAL | LOGF_TLSERR, "SSL_CTX_set_tmp_dh");
    msg(LOGF_TLS_STATE, "Diffie-Hellman initialized with %d bit key", bits);
}

// Step 5 from a PKCS#12 file; false on a recoverable failure.
static bool load_pkcs12(SSL_CTX *ctx, const struct options *options)
{
    PKCS12 *p12 = nullptr;
    if (is_inline(options->pkcs12_file, options->pkcs12_file_inline)) {
        BIO *b64 = BIO_new(BIO_f_base64());
        BIO *bio = mem_bio_of(options->pkcs12_file_inline);
        ASSERT(b64 && bio);
        // Reads from b64 now pull the text out of bio and decode it. The two form one chain, which
        // BIO_free_all releases together.
        BIO_push(b64, bio);
        p12 = d2i_PKCS12_bio(b64, nullptr);
        BIO_free_all(b64);
        if (!p12)
            msg(LOGF_FATAL | LOGF_TLSERR, "Error reading inline PKCS#12 file");
    } else {
        FILE *fp = fopen(options->pkcs12_file, "rb");
        if (!fp)
            msg(LOGF_FATAL | LOGF_ERRNO, "Error opening file %s", options->pkcs12_file);
        p12 = d2i_PKCS12_fp(fp, nullptr);
        fclose(fp);
        if (!p12)
            msg(LOGF_FATAL | LOGF_TLSERR, "Error reading PKCS#12 file %s", options->pkcs12_file);
    }

    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    char password[256];
    password[0] = 0;
    // The first try needs no prompt; only when it fails is a password fetched.
    if (!PKCS12_parse(p12, "", &pkey, &cert, &ca)) {
        // Drops what the first try queued, so that first_error_reason below sees only the outcome
        // of the second.
        ERR_clear_error();
        // Called directly, so the password comes from passbuf or the same prompt as for a PEM key.
        pem_password_callback(password, sizeof(password) - 1, 0, nullptr);
        sk_X509_pop_free(ca, X509_free);
        // The parser appends to a stack it is given, so the second try has to start from null.
        ca = nullptr;
        if (!PKCS12_parse(p12, password, &pkey, &cert, &ca)) {
            const int reason = first_error_reason();
            // Only a MAC mismatch, the mark of a wrong password, is reported to the management
            // interface. Other causes return false without that report.
            if (management && reason == PKCS12_R_MAC_VERIFY_FAILURE)
                management_auth_failure(management, "Private Key", nullptr);
            PKCS12_free(p12);
            OPENSSL_cleanse(password, sizeof(password));
            msg(LOGF_INFO, "OpenSSL ERROR code: %d", reason);
            return false;
        }
    }
    // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(password, sizeof(password));
    PKCS12_free(p12);

    // The parser pairs the key with the certificate that matches it and leaves
    // one that matches none among the others.
    if (pkey && !cert && sk_X509_num(ca) > 0)
        msg(LOGF_FATAL | LOGF_TLSERR, "Private key does not match the certificate");
    if (!SSL_CTX_use_certificate(ctx, cert))
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot use certificate");
    if (!SSL_CTX_use_PrivateKey(ctx, pkey))
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot use private key");
    warn_if_group_others_accessible(options->pkcs12_file);
    if (!SSL_CTX_check_private_key(ctx))
        msg(LOGF_FATAL | LOGF_TLSERR, "Private key does not match the certificate");

    // Embedded CA certificates count only when no CA file is configured.
    if (!options->ca_file && ca) {
        // Each embedded CA goes to two places: the store that peer chains are checked against, and
        // the list of issuer names a server sends when it asks for a client certificate. The
        // condition looks at ca_file alone, so a configured ca_path does not keep these
        // certificates out.
        for (int i = 0; i < sk_X509_num(ca); ++i) {
            X509 *x = sk_X509_value(ca, i);
            if (!X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x))
                msg(LOGF_FATAL | LOGF_TLSERR, "Cannot add certificate to certificate chain (X509_STORE_add_cert)");
            if (!SSL_CTX_add_client_CA(ctx, x))
                msg(LOGF_FATAL | LOGF_TLSERR, "Cannot add certificate to client CA list (SSL_CTX_add_client_CA)");
        }
    }
    // The context holds its own references now.
    X509_free(cert);
    EVP_PKEY_free(pkey);
    sk_X509_pop_free(ca, X509_free);
    return true;
}

// The private key from PEM; false on a recoverable failure.
static bool load_pem_key(SSL_CTX *ctx, const struct options *options)
{
    // The key is read apart from the context, which refuses a key that does
    // not match its certificate: that refusal is no failure of the pass phrase
    // and must not be retried as one.
    BIO *in = is_inline(options->priv_key_file, options->priv_key_file_inline)
                  ? mem_bio_of(options->priv_key_file_inline)
                  : BIO_new_file(options->priv_key_file, "r");
    // A file that cannot be opened gives a null stream, which read_PrivateKey turns into a null
    // key, so it ends in the same recoverable branch as a key that cannot be decoded.
    EVP_PKEY *pkey = read_PrivateKey(ctx, in);
    if (!pkey) {
        // Only a decryption failure is put down to the pass phrase; a missing or malformed file
        // returns false without an authentication failure.
        if (management && error_queue_has_reason(EVP_R_BAD_DECRYPT))
            management_auth_failure(management, "Private Key", nullptr);
        msg(LOGF_WARN | LOGF_TLSERR, "Cannot load private key file %s", options->priv_key_file);
        return false;
    }
    warn_if_group_others_accessible(options->priv_key_file);
    // Borrowed from the context, so it is not freed. It is null when no certificate was loaded,
    // and the comparison is then skipped.
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    if (cert && !X509_check_private_key(cert, pkey))
        msg(LOGF_FATAL | LOGF_TLSERR, "Private key does not match the certificate");
    const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (!used) {
        msg(LOGF_WARN | LOGF_TLSERR, "Cannot load private key file %s", options->priv_key_file);
        return false;
    }
    // This check also fails when the context holds no certificate, so a key configured on its own
    // stops here.
    if (!SSL_CTX_check_private_key(ctx))
        msg(LOGF_FATAL | LOGF_TLSERR, "Private key does not match the certificate");
    return true;
}

static void load_ca(SSL_CTX *ctx, const struct options *options)
{
    const bool ca_inline = is_inline(options->ca_file, options->ca_file_inline);
    // The inline form loads the text alone; a ca_path given beside it is added by the lookup
    // below.
    const int ok = ca_inline ? use_inline_load_verify_locations(ctx, options->ca_file_inline)
                             : SSL_CTX_load_verify_locations(ctx, options->ca_file, options->ca_path);
    if (!ok)
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load CA certificate file %s path %s (SSL_CTX_load_verify_locations)",
            np(options->ca_file), np(options->ca_path));

    if (options->ca_path) {
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        if (!store)
            msg(LOGF_FATAL | LOGF_TLSERR, "Cannot get certificate store (SSL_CTX_get_cert_store)");
        // The directory lookup finds files by a hash of the subject name while a chain is being
        // verified, so the directory's contents are not read at this point.
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (lookup && X509_LOOKUP_add_dir(lookup, options->ca_path, X509_FILETYPE_PEM))
            msg(LOGF_WARN, "WARNING: experimental option --capath %s", options->ca_path);
        else if (lookup)
            X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
        // CRLs found in the directory are enforced for the peer and the whole chain.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }

    if (options->ca_file) {
        // A server sends these names in its certificate request to tell clients which issuers it
        // accepts. They add no trust; that comes from the store filled above.
        STACK_OF(X509_NAME) *cert_names = ca_inline ? use_inline_load_client_CA_file(ctx, options->ca_file_inline)
                                                    : SSL_load_client_CA_file(options->ca_file);
        if (!cert_names)
            msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load CA certificate file %s (SSL_load_client_CA_file)",
                options->ca_file);
        // The context takes over the list, so it must not be freed here.
        SSL_CTX_set_client_CA_list(ctx, cert_names);
    }
}

// The recoverable way out: nothing half-made is left behind.
static SSL_CTX *init_ssl_error_exit(SSL_CTX *ctx)
{
    // Freeing the context also drops a certificate already attached to it, and clearing the queue
    // keeps these errors from being read as those of a later call.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
}

SSL_CTX *init_ssl(const struct options *options)
{
    SSL_CTX *ctx = nullptr;
    bool using_cert_file = false;

    // The library's error queue outlives the calls that filled it. first_error_reason and
    // error_queue_has_reason judge a failure by its contents, so it has to be empty when loading
    // starts.
    ERR_clear_error();

    if (options->tls_server) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            msg(LOGF_FATAL | LOGF_TLSERR, "SSL_CTX_new TLSv1_server_method");
        // In this protocol range the server chooses the Diffie-Hellman group and sends it to the
        // client, so only a server loads parameters.
        load_dh_params(ctx, options);
    } else {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx)
            msg(LOGF_FATAL | LOGF_TLSERR, "SSL_CTX_new TLSv1_client_method");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS_VERSION_MIN);
    SSL_CTX_set_max_proto_version(ctx, TLS_VERSION_MAX);

    // No session reuse: every handshake makes fresh keys.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_NO_TICKET);
    // An idle connection gives its record buffers back (about 34 kB each): a
    // server holds one per client, idle nearly all of the time.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    // Has to be set before an identity is loaded, because read_PrivateKey takes the callback from
    // the context.
    SSL_CTX_set_default_passwd_cb(ctx, pem_password_callback);

    // The first configured source wins: with a PKCS#12 file set, the PKCS#11 providers, cert_file
    // and priv_key_file are not looked at.
    if (options->pkcs12_file) {
        if (!load_pkcs12(ctx, options))
            return init_ssl_error_exit(ctx);
    } else if (options->pkcs11_providers[0]) {
        if (!SSL_CTX_use_pkcs11(ctx, options->pkcs11_id_management != 0, options->pkcs11_id)) {
            msg(LOGF_WARN, "Cannot load certificate \"%s\" using PKCS#11 interface", np(options->pkcs11_id));
            return init_ssl_error_exit(ctx);
        }
    } else {
        // The certificate goes in before the key, since load_pem_key compares the key with the
        // certificate the context already holds.
        if (options->cert_file) {
            if (is_inline(options->cert_file, options->cert_file_inline)) {
                if (!use_inline_certificate_file(ctx, options->cert_file_inline))
                    msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load inline certificate file");
            } else {
                // Set for a real file only, because the chain step below opens cert_file again by
                // its path, which an inline tag is not.
                using_cert_file = true;
                if (!SSL_CTX_use_certificate_file(ctx, options->cert_file, SSL_FILETYPE_PEM))
                    msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load certificate file %s", options->cert_file);
            }
        }
        if (options->priv_key_file && !load_pem_key(ctx, options))
            return init_ssl_error_exit(ctx);
    }

    if (options->ca_file || options->ca_path)
        load_ca(ctx, options);

    // Intermediate certificates that follow the own certificate in its file.
    if (using_cert_file && !SSL_CTX_use_certificate_chain_file(ctx, options->cert_file))
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot load certificate chain file %s (SSL_use_certificate_chain_file)",
            options->cert_file);

    if (options->ssl_flags & TLSF_CLIENT_CERT_NOT_REQUIRED) {
        // The verify mode keeps its default in this branch, so a server asks for no client
        // certificate, and x509_username_field keeps its earlier value.
        msg(LOGF_WARN, "WARNING: POTENTIALLY DANGEROUS OPTION --client-cert-not-required may accept clients which "
                       "do not present a certificate");
    } else {
        // Chosen together with verification, as a common name can only be taken from a certificate
        // that was asked for. On a server, SSL_VERIFY_PEER alone would let a client without a
        // certificate through; the second flag ends that handshake.
        x509_username_field = "CN";
        // The depth limit is enforced in verify_callback.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    }

    SSL_CTX_set_info_callback(ctx, info_callback);

    // Without a configured list the library's default applies. Names the library does not know are
    // skipped, so the call fails only when nothing in the list can be used.
    if (options->cipher_list && !SSL_CTX_set_cipher_list(ctx, options->cipher_list))
        msg(LOGF_FATAL | LOGF_TLSERR, "Problem with cipher list: %s", options->cipher_list);

    // Steps that were allowed to fail may have left errors queued. SSL_get_error looks at the
    // queue, so a leftover could make the first operation on a new connection seem to fail. The
    // returned context belongs to the caller.
    ERR_clear_error();
    return ctx;
}
