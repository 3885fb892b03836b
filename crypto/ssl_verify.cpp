// Peer certificate verification, the peer's authentication status, and the
// verifiers of user names and passwords.
#include "crypto/ssl.h"

#include "config/options.h"
#include "core/list.h"
#include "core/misc.h"
#include "core/otime.h"
#include "core/plugin.h"
#include "core/status.h"
#include "manage/manage.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

// ---------------------------------------------------------------- names

void string_mod_sslname(char *str, unsigned int restrictive_flags, unsigned int ssl_flags)
{
    if (ssl_flags & TLSF_NO_NAME_REMAPPING)
        string_mod(str, CHR_PRINT, CHR_CR | CHR_NEWLINE, '_');
    else
        string_mod(str, restrictive_flags, 0, '_');
}

// The UTF-8 text of an entry; null when it cannot be converted or holds a NUL
// (a NUL would let a name pass a comparison with the text in front of it).
static char *entry_utf8(X509_NAME_ENTRY *ent)
{
    unsigned char *buf = nullptr;
    const int len = ASN1_STRING_to_UTF8(&buf, X509_NAME_ENTRY_get_data(ent));
    if (len < 0)
        return nullptr;
    if ((size_t)len != strlen((char *)buf)) {
        OPENSSL_free(buf);
        return nullptr;
    }
    return (char *)buf;
}

bool extract_x509_field_ssl(X509_NAME *x509, const char *field_name, char *out, int size)
{
    ASSERT(size > 0);
    *out = '\0';
    const int nid = OBJ_txt2nid(field_name);
    if (nid == NID_undef)
        return false;
    int lastpos = -1;
    int tmp;
    while ((tmp = X509_NAME_get_index_by_NID(x509, nid, lastpos)) >= 0)
        lastpos = tmp;
    if (lastpos < 0)
        return false;
    char *buf = entry_utf8(X509_NAME_get_entry(x509, lastpos));
    if (!buf)
        return false;
    strncpynt(out, buf, (size_t)size);
    const bool ret = strlen(buf) < (size_t)size;
    OPENSSL_free(buf);
    return ret;
}

void setenv_x509(struct env_set *es, int error_depth, X509_NAME *x509)
{
    const int n = X509_NAME_entry_count(x509);
    for (int i = 0; i < n; ++i) {
        X509_NAME_ENTRY *ent = X509_NAME_get_entry(x509, i);
        if (!ent)
            continue;
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(ent));
        if (nid == NID_undef)
            continue;
        const char *objbuf = OBJ_nid2sn(nid);
        if (!objbuf)
            continue;
        char *val = entry_utf8(ent);
        if (!val)
            continue;
        char name[256];
        snprintf(name, sizeof(name), "X509_%d_%s", error_depth, objbuf);
        // A later entry of the same field replaces an earlier one (the set keeps one per name).
        setenv_str_ex(es, name, val, CHR_PRINT, CHR_CR | CHR_NEWLINE, '_', CHR_PRINT, CHR_CR | CHR_NEWLINE, '_');
        OPENSSL_free(val);
    }
}

void setenv_untrusted(struct tls_session *session)
{
    setenv_link_socket_actual(session->opt->es, "untrusted", &session->untrusted_addr, SETENV_IP_AND_PORT);
}

void set_common_name(struct tls_session *session, const char *common_name)
{
    free(session->common_name);
    session->common_name = nullptr;
    session->common_name_hashval = 0;
    if (common_name) {
        session->common_name = string_alloc(common_name, nullptr);
        const uint32_t len = (uint32_t)strlen(common_name);
        session->common_name_hashval = len ? hash_func((const uint8_t *)common_name, len + 1, 0) : 0;
    }
}

const char *print_nsCertType(int type)
{
    switch (type) {
    case NS_CERT_CHECK_SERVER:
        return "SERVER";
    case NS_CERT_CHECK_CLIENT:
        return "CLIENT";
    default:
        return "?";
    }
}

// ---------------------------------------------------------------- usages

bool verify_cert_ku(X509 *x509, const unsigned int *expected_ku, int expected_len)
{
    ASN1_BIT_STRING *ku = (ASN1_BIT_STRING *)X509_get_ext_d2i(x509, NID_key_usage, nullptr, nullptr);
    if (!ku) {
        msg(LOGF_TLS_INFO, "Certificate does not have key usage extension");
        return false;
    }
    unsigned int nku = 0;
    for (int i = 0; i < 8; ++i)
        if (ASN1_BIT_STRING_get_bit(ku, i))
            nku |= 1u << (7 - i);
    msg(LOGF_TLS_INFO, "Validating certificate key usage");
    bool fFound = false;
    for (int i = 0; !fFound && i < expected_len; ++i) {
        if (expected_ku[i] != 0) {
            msg(LOGF_TLS_INFO, "++ Certificate has key usage  %04x, expects %04x", nku, expected_ku[i]);
            if (nku == expected_ku[i])
                fFound = true;
        }
    }
    ASN1_BIT_STRING_free(ku);
    return fFound;
}

bool verify_cert_eku(X509 *x509, const char *expected_oid)
{
    EXTENDED_KEY_USAGE *eku = (EXTENDED_KEY_USAGE *)X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr);
    if (!eku) {
        msg(LOGF_TLS_INFO, "Certificate does not have extended key usage extension");
        return false;
    }
    msg(LOGF_TLS_INFO, "Validating certificate extended key usage");
    bool fFound = false;
    for (int i = 0; !fFound && i < sk_ASN1_OBJECT_num(eku); ++i) {
        ASN1_OBJECT *oid = sk_ASN1_OBJECT_value(eku, i);
        char szOid[1024];
        if (OBJ_obj2txt(szOid, sizeof(szOid), oid, 0) != -1) {
            msg(LOGF_TLS_INFO, "++ Certificate has EKU (str) %s, expects %s", szOid, expected_oid);
            if (!strcmp(expected_oid, szOid))
                fFound = true;
        }
        if (!fFound && OBJ_obj2txt(szOid, sizeof(szOid), oid, 1) != -1) {
            msg(LOGF_TLS_INFO, "++ Certificate has EKU (oid) %s, expects %s", szOid, expected_oid);
            if (!strcmp(expected_oid, szOid))
                fFound = true;
        }
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return fFound;
}

// Whether the certificate carries the Netscape type extension with all the bits asked for.
static bool ns_cert_type_ok(X509 *x509, int ns_cert_type)
{
    ASN1_BIT_STRING *ns = (ASN1_BIT_STRING *)X509_get_ext_d2i(x509, NID_netscape_cert_type, nullptr, nullptr);
    if (!ns)
        return false;
    const int bits = ns->length > 0 ? ns->data[0] : 0;
    ASN1_BIT_STRING_free(ns);
    return (bits & ns_cert_type) == ns_cert_type;
}

// ---------------------------------------------------------------- export and CRL

const char *get_peer_cert(X509_STORE_CTX *ctx, const char *tmp_dir, struct gc_arena *gc)
{
    if (!tmp_dir)
        return nullptr;
    X509 *peercert = X509_STORE_CTX_get_current_cert(ctx);
    if (!peercert)
        msg(LOGF_FATAL | LOGF_ERRNO, "Unable to get peer certificate from current context");
    const char *peercert_filename = create_temp_file(tmp_dir, "pcf", gc);
    if (!peercert_filename)
        return nullptr;
    FILE *peercert_file = fopen(peercert_filename, "w+");
    if (!peercert_file) {
        const bool fatal = !out_of_descriptors(errno);
        msg((fatal ? LOGF_FATAL : LOGF_NONFATAL) | LOGF_ERRNO, "Failed to open temporary file : %s",
            peercert_filename);
        delete_file(peercert_filename);
        return nullptr;
    }
    if (PEM_write_X509(peercert_file, peercert) < 0 || fclose(peercert_file) != 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "Failed to write peer certificate in PEM format");
    return peercert_filename;
}

// True when the certificate is listed as revoked in the CRL file, or when the
// file cannot be opened for lack of a descriptor: then nothing tells that the
// certificate is not revoked, and only this handshake fails.
static bool crl_revoked(const char *crl_file, X509 *cert, const char *subject)
{
    BIO *in = BIO_new(BIO_s_file());
    if (!in)
        msg(LOGF_FATAL | LOGF_ERRNO, "CRL: BIO err");
    errno = 0;
    if (BIO_read_filename(in, crl_file) <= 0) {
        if (!out_of_descriptors(errno))
            msg(LOGF_FATAL | LOGF_ERRNO, "CRL: cannot read: %s", crl_file);
        msg(LOGF_TLS_ERRORS | LOGF_ERRNO, "CRL: cannot read: %s, refusing %s", crl_file, subject);
        BIO_free(in);
        return true;
    }
    X509_CRL *crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr);
    if (!crl)
        msg(LOGF_FATAL | LOGF_ERRNO, "CRL: cannot read CRL from file %s", crl_file);

    bool revoked = false;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0) {
        msg(LOGF_WARN, "CRL: CRL %s is from a different issuer than the issuer of certificate %s", crl_file,
            subject);
    } else {
        STACK_OF(X509_REVOKED) *list = X509_CRL_get_REVOKED(crl);
        const ASN1_INTEGER *serial = X509_get_serialNumber(cert);
        for (int i = 0; list && i < sk_X509_REVOKED_num(list); ++i) {
            const X509_REVOKED *r = sk_X509_REVOKED_value(list, i);
            if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), serial) == 0) {
                revoked = true;
                break;
            }
        }
        if (revoked)
            msg(LOGF_TLS_INFO, "CRL CHECK FAILED: %s is REVOKED", subject);
        else
            msg(LOGF_TLS_INFO, "CRL CHECK OK: %s", subject);
    }
    BIO_free(in);
    X509_CRL_free(crl);
    return revoked;
}

// "tls_serial_%d": the serial as the library prints an integer in hexadecimal.
static void setenv_serial(struct env_set *es, int depth, X509 *cert)
{
    char envname[64];
    char serial[100];
    memset(serial, 0, sizeof(serial));
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        msg(LOGF_WARN, "CALLBACK: Cannot create BIO (for tls_serial_%d)", depth);
        return;
    }
    const int n = i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));
    const int r = n < 0 ? -1 : BIO_read(bio, serial, sizeof(serial) - 1);
    if (n < 0 || r < 0 || n != r) {
        msg(LOGF_WARN, "CALLBACK: Error reading/writing BIO (for tls_serial_%d)", depth);
        memset(serial, 0, sizeof(serial));
    }
    snprintf(envname, sizeof(envname), "tls_serial_%d", depth);
    setenv_str(es, envname, serial);
    BIO_free(bio);
}

// ---------------------------------------------------------------- the callback

int verify_callback(int preverify_ok, X509_STORE_CTX *ctx)
{
    struct gc_arena gc = gc_new();
    struct argv argv = argv_new();
    char envname[64];
    char common_name[TLS_USERNAME_LEN];
    char *subject = nullptr;
    int ret = 0;

    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx());
    ASSERT(ssl);
    struct tls_session *session = (struct tls_session *)SSL_get_ex_data(ssl, mydata_index);
    ASSERT(session);
    const struct tls_options *opt = session->opt;
    ASSERT(opt);

    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    const char *field = x509_username_field ? x509_username_field : "CN";
    uint8_t sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1_len = 0;

    session->verified = false;

    if (cert)
        subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (!subject) {
        msg(LOGF_TLS_ERRORS, "VERIFY ERROR: depth=%d, could not extract X509 subject string from certificate",
            depth);
        goto err;
    }

    setenv_x509(opt->es, depth, X509_get_subject_name(cert));

    string_mod_sslname(subject, X509_NAME_CHAR_CLASS, opt->ssl_flags);
    string_replace_leading(subject, '-', '_');

    if (!extract_x509_field_ssl(X509_get_subject_name(cert), field, common_name, sizeof(common_name))) {
        if (!depth) {
            msg(LOGF_TLS_ERRORS,
                "VERIFY ERROR: could not extract %s from X509 subject string ('%s') -- note that the username "
                "length is limited to %d characters",
                field, subject, TLS_USERNAME_LEN);
            goto err;
        }
    }
    string_mod_sslname(common_name, COMMON_NAME_CHAR_CLASS, opt->ssl_flags);

    if (!X509_digest(cert, EVP_sha1(), sha1, &sha1_len) || sha1_len != SHA_DIGEST_LEN)
        msg(LOGF_FATAL | LOGF_TLSERR, "Cannot compute the SHA1 fingerprint of a peer certificate");
    cert_hash_remember(session, depth, sha1);

    if (!preverify_ok) {
        msg(LOGF_TLS_ERRORS, "VERIFY ERROR: depth=%d, error=%s: %s", depth,
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)), subject);
        goto err;
    }

    if (depth >= MAX_CERT_DEPTH) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Convoluted certificate chain detected with depth [%d] greater than %d",
            depth, MAX_CERT_DEPTH);
        goto err;
    }

    if (!depth)
        set_common_name(session, common_name);
    if (depth > session->verify_maxlevel)
        session->verify_maxlevel = depth;

    snprintf(envname, sizeof(envname), "tls_id_%d", depth);
    setenv_str(opt->es, envname, subject);
    snprintf(envname, sizeof(envname), "tls_digest_%d", depth);
    setenv_str(opt->es, envname, format_hex_ex(sha1, SHA_DIGEST_LEN, 0, 1, ":", &gc));
    setenv_serial(opt->es, depth, cert);

    setenv_untrusted(session);

    if (opt->ns_cert_type != NS_CERT_CHECK_NONE && !depth) {
        if (ns_cert_type_ok(cert, opt->ns_cert_type)) {
            msg(LOGF_TLS_INFO, "VERIFY OK: nsCertType=%s", print_nsCertType(opt->ns_cert_type));
        } else {
            msg(LOGF_TLS_INFO, "VERIFY nsCertType ERROR: %s, require nsCertType=%s", subject,
                print_nsCertType(opt->ns_cert_type));
            goto err;
        }
    }

    if (opt->remote_cert_ku[0] != 0 && !depth) {
        if (verify_cert_ku(cert, opt->remote_cert_ku, MAX_PARMS_KU)) {
            msg(LOGF_TLS_INFO, "VERIFY KU OK");
        } else {
            msg(LOGF_TLS_INFO, "VERIFY KU ERROR");
            goto err;
        }
    }

    if (opt->remote_cert_eku && !depth) {
        if (verify_cert_eku(cert, opt->remote_cert_eku)) {
            msg(LOGF_TLS_INFO, "VERIFY EKU OK");
        } else {
            msg(LOGF_TLS_INFO, "VERIFY EKU ERROR");
            goto err;
        }
    }

    // The expected name matches the whole subject or begins the common name.
    if (opt->verify_x509name && strlen(opt->verify_x509name) > 0 && !depth) {
        if (!strcmp(opt->verify_x509name, subject)
            || !strncmp(opt->verify_x509name, common_name, strlen(opt->verify_x509name))) {
            msg(LOGF_TLS_INFO, "VERIFY X509NAME OK: %s", subject);
        } else {
            msg(LOGF_TLS_INFO, "VERIFY X509NAME ERROR: %s, must be %s", subject, opt->verify_x509name);
            goto err;
        }
    }

    if (plugin_defined(opt->plugins, PLUGIN_TLS_VERIFY)) {
        argv_printf(&argv, "%d %s", depth, subject);
        const int status = plugin_call(opt->plugins, PLUGIN_TLS_VERIFY, &argv, nullptr, opt->es);
        if (status == PLUGIN_RESULT_SUCCESS) {
            msg(LOGF_TLS_INFO, "VERIFY PLUGIN OK: depth=%d, %s", depth, subject);
        } else {
            msg(LOGF_TLS_INFO, "VERIFY PLUGIN ERROR: depth=%d, %s", depth, subject);
            goto err;
        }
    }

    if (opt->verify_command) {
        struct gc_arena gc2 = gc_new();
        const char *tmp_file = nullptr;
        setenv_str(opt->es, "script_type", "tls-verify");
        if (opt->verify_export_cert) {
            tmp_file = get_peer_cert(ctx, opt->verify_export_cert, &gc2);
            if (tmp_file)
                setenv_str(opt->es, "peer_cert", tmp_file);
        }
        // Without the certificate it was to be shown the script does not run.
        bool ok = false;
        if (!opt->verify_export_cert || tmp_file) {
            argv_printf(&argv, "%sc %d %s", opt->verify_command, depth, subject);
            argv_msg_prefix(LOGF_DEBUG9, &argv, "TLS: executing verify command");
            ok = corvane_run_script(&argv, opt->es, 0, "--tls-verify script");
        }
        if (tmp_file)
            delete_file(tmp_file);
        gc_free(&gc2);
        if (ok) {
            msg(LOGF_TLS_INFO, "VERIFY SCRIPT OK: depth=%d, %s", depth, subject);
        } else {
            msg(LOGF_TLS_INFO, "VERIFY SCRIPT ERROR: depth=%d, %s", depth, subject);
            goto err;
        }
    }

    if (opt->crl_file && crl_revoked(opt->crl_file, cert, subject))
        goto err;

    msg(LOGF_TLS_INFO, "VERIFY OK: depth=%d, %s", depth, subject);
    session->verified = true;
    ret = 1;
    goto done;

err:
    // Later TLS errors must not be confused with this one.
    ERR_clear_error();
done:
    OPENSSL_free(subject);
    argv_reset(&argv);
    gc_free(&gc);
    return ret;
}

// ---------------------------------------------------------------- certificate hashes

void cert_hash_remember(struct tls_session *session, int error_depth, const uint8_t *sha1_hash)
{
    if (error_depth < 0 || error_depth >= MAX_CERT_DEPTH)
        return;
    if (!session->cert_hash_set) {
        session->cert_hash_set = (struct cert_hash_set *)calloc(1, sizeof(struct cert_hash_set));
        check_malloc_return(session->cert_hash_set);
    }
    struct cert_hash *ch = session->cert_hash_set->ch[error_depth];
    if (!ch) {
        ch = (struct cert_hash *)calloc(1, sizeof(struct cert_hash));
        check_malloc_return(ch);
        session->cert_hash_set->ch[error_depth] = ch;
    }
    memcpy(ch->sha1_hash, sha1_hash, SHA_DIGEST_LEN);
}

void cert_hash_free(struct cert_hash_set *chs)
{
    if (!chs)
        return;
    for (int i = 0; i < MAX_CERT_DEPTH; ++i)
        free(chs->ch[i]);
    free(chs);
}

bool cert_hash_compare(const struct cert_hash_set *chs1, const struct cert_hash_set *chs2)
{
    if (!chs1 || !chs2)
        return !chs1 && !chs2;
    for (int i = 0; i < MAX_CERT_DEPTH; ++i) {
        const struct cert_hash *a = chs1->ch[i];
        const struct cert_hash *b = chs2->ch[i];
        if (!a && !b)
            continue;
        if (!a || !b || memcmp(a->sha1_hash, b->sha1_hash, SHA_DIGEST_LEN))
            return false;
    }
    return true;
}

struct cert_hash_set *cert_hash_copy(const struct cert_hash_set *chs)
{
    if (!chs)
        return nullptr;
    struct cert_hash_set *dest = (struct cert_hash_set *)calloc(1, sizeof(struct cert_hash_set));
    check_malloc_return(dest);
    for (int i = 0; i < MAX_CERT_DEPTH; ++i) {
        if (chs->ch[i]) {
            dest->ch[i] = (struct cert_hash *)malloc(sizeof(struct cert_hash));
            check_malloc_return(dest->ch[i]);
            *dest->ch[i] = *chs->ch[i];
        }
    }
    return dest;
}

// ---------------------------------------------------------------- names and locks

const char *tls_common_name(const struct tls_multi *multi, bool null)
{
    const char *ret = multi ? multi->session[TM_ACTIVE].common_name : nullptr;
    if (ret && strlen(ret))
        return ret;
    return null ? nullptr : "UNDEF";
}

void tls_set_common_name(struct tls_multi *multi, const char *common_name)
{
    if (multi)
        set_common_name(&multi->session[TM_ACTIVE], common_name);
}

void tls_lock_common_name(struct tls_multi *multi)
{
    const char *cn = multi->session[TM_ACTIVE].common_name;
    if (cn && !multi->locked_cn)
        multi->locked_cn = string_alloc(cn, nullptr);
}

void tls_lock_cert_hash_set(struct tls_multi *multi)
{
    const struct cert_hash_set *chs = multi->session[TM_ACTIVE].cert_hash_set;
    if (chs && !multi->locked_cert_hash_set)
        multi->locked_cert_hash_set = cert_hash_copy(chs);
}

void tls_deauthenticate(struct tls_multi *multi)
{
    if (!multi)
        return;
    for (int i = 0; i < TM_SIZE; ++i)
        for (int j = 0; j < KS_SIZE; ++j)
            multi->session[i].key[j].authenticated = false;
}

bool tls_lock_username(struct tls_multi *multi, const char *username)
{
    if (multi->locked_username) {
        if (!username || strcmp(username, multi->locked_username)) {
            msg(LOGF_TLS_ERRORS, "TLS Auth Error: username attempted to change from '%s' to '%s' -- tunnel disabled",
                multi->locked_username, np(username));
            tls_deauthenticate(multi);
            return false;
        }
    } else if (username) {
        multi->locked_username = string_alloc(username, nullptr);
    }
    return true;
}

// ---------------------------------------------------------------- deferred verdicts

void key_state_rm_auth_control_file(struct key_state *ks)
{
    if (ks && ks->auth_control_file) {
        delete_file(ks->auth_control_file);
        free(ks->auth_control_file);
        ks->auth_control_file = nullptr;
    }
}

bool key_state_gen_auth_control_file(struct key_state *ks, const struct tls_options *opt)
{
    struct gc_arena gc = gc_new();
    key_state_rm_auth_control_file(ks);
    const char *acf = create_temp_file(opt->tmp_dir, "acf", &gc);
    if (acf) {
        ks->auth_control_file = string_alloc(acf, nullptr);
        setenv_str(opt->es, "auth_control_file", ks->auth_control_file);
    } else {
        setenv_del(opt->es, "auth_control_file");
    }
    gc_free(&gc);
    return acf != nullptr;
}

// A file that exists but cannot be read is a refusal, kept like any verdict:
// it may hold one.
static unsigned int auth_control_file_unreadable(struct key_state *ks, int err)
{
    errno = err;
    msg(LOGF_TLS_ERRORS | LOGF_ERRNO, "TLS Auth Error: cannot read auth control file %s", ks->auth_control_file);
    ks->auth_control_status = AUTH_CONTROL_FAILED;
    return AUTH_CONTROL_FAILED;
}

unsigned int key_state_test_auth_control_file(struct key_state *ks)
{
    if (!ks || !ks->auth_control_file)
        return AUTH_CONTROL_DISABLED;
    if (ks->auth_control_status != AUTH_CONTROL_UNDEFINED)
        return ks->auth_control_status;
    FILE *fp = fopen(ks->auth_control_file, "r");
    if (!fp) {
        const int e = errno;
        return file_error_absent(e) ? AUTH_CONTROL_UNDEFINED : auth_control_file_unreadable(ks, e);
    }
    const int c = fgetc(fp);
    const int read_error = c == EOF && ferror(fp) ? (errno ? errno : EIO) : 0;
    fclose(fp);
    if (read_error)
        return auth_control_file_unreadable(ks, read_error);
    unsigned int ret = AUTH_CONTROL_UNDEFINED;
    if (c == '1')
        ret = AUTH_CONTROL_SUCCEEDED;
    else if (c == '0')
        ret = AUTH_CONTROL_FAILED;
    ks->auth_control_status = ret;
    return ret;
}

unsigned int man_def_auth_test(const struct key_state *ks)
{
    if (management_enable_def_auth(management))
        return ks->mda_status;
    return AUTH_CONTROL_DISABLED;
}

void man_def_auth_set_client_reason(struct tls_multi *multi, const char *client_reason)
{
    free(multi->client_reason);
    multi->client_reason = nullptr;
    if (client_reason && strlen(client_reason))
        multi->client_reason = string_alloc(client_reason, nullptr);
}

bool tls_authenticate_key(struct tls_multi *multi, unsigned int mda_key_id, bool auth, const char *client_reason)
{
    if (!multi)
        return false;
    bool ret = false;
    man_def_auth_set_client_reason(multi, client_reason);
    for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
        struct key_state *ks = multi->key_scan[i];
        if (ks && ks->mda_key_id == mda_key_id) {
            ks->mda_status = auth ? AUTH_CONTROL_SUCCEEDED : AUTH_CONTROL_FAILED;
            ret = true;
        }
    }
    // The verdict takes effect now, as the next poll would make it: the peer
    // may already send on the key it names.
    if (ret)
        tls_authentication_status(multi, 0);
    return ret;
}

// Row: the auth control file's verdict; column: the management verdict.
static const unsigned char acf_merge[4][4] = {
    {AUTH_CONTROL_UNDEFINED, AUTH_CONTROL_UNDEFINED, AUTH_CONTROL_UNDEFINED, AUTH_CONTROL_FAILED},
    {AUTH_CONTROL_UNDEFINED, AUTH_CONTROL_SUCCEEDED, AUTH_CONTROL_SUCCEEDED, AUTH_CONTROL_FAILED},
    {AUTH_CONTROL_UNDEFINED, AUTH_CONTROL_SUCCEEDED, AUTH_CONTROL_DISABLED, AUTH_CONTROL_FAILED},
    {AUTH_CONTROL_FAILED, AUTH_CONTROL_FAILED, AUTH_CONTROL_FAILED, AUTH_CONTROL_FAILED},
};

int tls_authentication_status(struct tls_multi *multi, int latency)
{
    if (!multi)
        return AUTH_STATUS_DEFERRED;
    if (latency && multi->tas_last && multi->tas_last + latency >= now)
        return AUTH_STATUS_UNDEFINED;

    bool success = false, active = false, deferred = false, failed = false;
    multi->tas_last = now;
    for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
        struct key_state *ks = multi->key_scan[i];
        // The key has the peer's key-method message: the test that enables decryption.
        if (!ks || ks->state < (multi->opt.server ? S_SENT_KEY : S_GOT_KEY))
            continue;
        active = true;
        if (!ks->authenticated)
            continue;
        const unsigned int s1 = key_state_test_auth_control_file(ks);
        const unsigned int s2 = man_def_auth_test(ks);
        ASSERT(s1 < 4 && s2 < 4);
        const unsigned int merged = acf_merge[s1][s2];
        ASSERT(merged < 4);
        switch (merged) {
        case AUTH_CONTROL_SUCCEEDED:
        case AUTH_CONTROL_DISABLED:
            success = true;
            ks->auth_deferred = false;
            break;
        case AUTH_CONTROL_UNDEFINED:
            if (now < ks->auth_deferred_expire)
                deferred = true;
            break;
        case AUTH_CONTROL_FAILED:
            failed = true;
            break;
        }
    }
    // A refused key refuses the peer: the older key of a renegotiation does
    // not go on carrying the tunnel of a client that was just denied.
    if (failed) {
        tls_deauthenticate(multi);
        return AUTH_STATUS_FAILED;
    }
    if (success)
        return AUTH_STATUS_SUCCEEDED;
    if (!active || deferred)
        return AUTH_STATUS_DEFERRED;
    return AUTH_STATUS_FAILED;
}

// ---------------------------------------------------------------- user names and passwords

// A blank name is refused unless the settings allow it.
static bool blank_username_refused(const struct tls_session *session, const struct user_pass *up)
{
    return !strlen(up->username) && !(session->opt->ssl_flags & TLSF_AUTH_USER_PASS_OPTIONAL);
}

static void setenv_common_name(struct env_set *es, const struct tls_session *session)
{
    if (session->common_name)
        setenv_str(es, "common_name", session->common_name);
    else
        setenv_del(es, "common_name");
}

int verify_user_pass_management(struct tls_session *session, const struct user_pass *up,
                                const char *raw_username)
{
    if (blank_username_refused(session, up)) {
        msg(LOGF_TLS_ERRORS, "TLS Auth Error (verify_user_pass_management): peer provided a blank username");
        return 0;
    }
    struct env_set *es = session->opt->es;
    struct key_state *ks = &session->key[KS_CURRENT];
    setenv_str(es, "username", raw_username);
    setenv_str(es, "password", up->password);
    setenv_common_name(es, session);
    setenv_untrusted(session);
    if (management)
        management_notify_client_needing_auth(management, ks->mda_key_id, session->opt->mda_context, es);
    setenv_del(es, "password");
    setenv_str(es, "username", up->username);
    return 1;
}

int verify_user_pass_plugin(struct tls_session *session, const struct user_pass *up, const char *raw_username)
{
    if (blank_username_refused(session, up)) {
        msg(LOGF_TLS_ERRORS, "TLS Auth Error (verify_user_pass_plugin): peer provided a blank username");
        return PLUGIN_RESULT_ERROR;
    }
    struct env_set *es = session->opt->es;
    struct key_state *ks = &session->key[KS_CURRENT];
    setenv_str(es, "username", raw_username);
    setenv_str(es, "password", up->password);
    setenv_common_name(es, session);
    setenv_untrusted(session);
    // A plug-in that answers later has nowhere to answer without the file.
    int retval = PLUGIN_RESULT_ERROR;
    if (key_state_gen_auth_control_file(ks, session->opt))
        retval = plugin_call(session->opt->plugins, PLUGIN_AUTH_USER_PASS_VERIFY, nullptr, nullptr, es);
    // Only a deferred answer leaves a file for the plug-in to write later.
    if (retval != PLUGIN_RESULT_DEFERRED)
        key_state_rm_auth_control_file(ks);
    setenv_del(es, "password");
    setenv_str(es, "username", up->username);
    return retval;
}

bool verify_user_pass_script(struct tls_session *session, const struct user_pass *up)
{
    if (blank_username_refused(session, up)) {
        msg(LOGF_TLS_ERRORS, "TLS Auth Error: peer provided a blank username");
        return false;
    }
    struct gc_arena gc = gc_new();
    struct argv argv = argv_new();
    const struct tls_options *opt = session->opt;
    struct env_set *es = opt->es;
    const char *tmp_file = "";
    bool ret = false;

    setenv_str(es, "script_type", "user-pass-verify");
    if (opt->auth_user_pass_verify_script_via_file) {
        tmp_file = create_temp_file(opt->tmp_dir, "up", &gc);
        if (!tmp_file) {
            tmp_file = "";
            goto done;
        }
        struct status_output *so = status_open(tmp_file, 0, -1, nullptr, STATUS_MODE_WRITE);
        status_printf(so, "%s", up->username);
        status_printf(so, "%s", up->password);
        if (!status_close(so)) {
            msg(LOGF_TLS_ERRORS, "TLS Auth Error: could not write username/password to file: %s", tmp_file);
            goto done;
        }
    } else {
        setenv_str(es, "username", up->username);
        setenv_str(es, "password", up->password);
    }
    setenv_common_name(es, session);
    setenv_untrusted(session);

    argv_printf(&argv, "%sc %s", opt->auth_user_pass_verify_script, tmp_file);
    ret = corvane_run_script(&argv, es, 0, "--auth-user-pass-verify");
    if (!opt->auth_user_pass_verify_script_via_file)
        setenv_del(es, "password");

done:
    if (strlen(tmp_file) > 0)
        delete_file(tmp_file);
    argv_reset(&argv);
    gc_free(&gc);
    return ret;
}
