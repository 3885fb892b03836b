// PKCS#11 token keys through pkcs11-helper: library start and stop with the
// daemon's hooks, providers, the token key of the TLS context, the management
// identity listing and the stand-alone --show-pkcs11-ids job.
#include "crypto/pkcs11.h"

#include "core/base64.h"
#include "core/error.h"
#include "core/otime.h"
#include "core/user_pass.h"

#include <pkcs11-helper-1.0/pkcs11h-certificate.h>
#include <pkcs11-helper-1.0/pkcs11h-core.h>
#include <pkcs11-helper-1.0/pkcs11h-openssl.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

// Connects pkcs11-helper to the daemon's clock, log and credential prompts, and uses it to put
// token-held keys into an OpenSSL context. The normal order is pkcs11_initialize,
// pkcs11_addProvider for a provider, then SSL_CTX_use_pkcs11 or the two management listing calls;
// the library calls back into the static hooks while those run. pkcs11_initialized records whether
// the library is up and guards logout and the listing. show_pkcs11_ids stands apart: it starts and
// stops the library itself, prompts on the console and leaves that flag alone.
const char *pkcs11_pin_file = nullptr;

// The library is started by pkcs11_initialize; logging out before that (a
// management "forget-passwords" with no provider) must not reach it.
static bool pkcs11_initialized = false;

// Prompts allowed while enumerating or opening certificates (PIN and token).
static const unsigned PROMPT_MASK = PKCS11H_PROMPT_MASK_ALLOW_ALL;

// ---------------------------------------------------------------- system hooks

static time_t __mytime()
{
    return corvane_time(nullptr);  // the cached clock, refreshed
}

static void __mysleep(const unsigned long usec)
{
    usleep((useconds_t)usec);
}

static int __mygettimeofday(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}

// The initializers are positional and must stay in the field order of pkcs11h_engine_system_t.
// pkcs11_initialize hands this table to the library.
static pkcs11h_engine_system_t s_pkcs11h_sys_engine = {
    malloc, free, __mytime, __mysleep, __mygettimeofday,
};

// ---------------------------------------------------------------- log hook

static unsigned _pkcs11_msg_pkcs112corvane(const unsigned flags)
{
    // The level is compared as a whole value, not bit by bit. An unknown level is treated like an
    // error, and both map to LOGF_FATAL, the flag that callers in this code rely on not to return.
    switch (flags) {
    case PKCS11H_LOG_ERROR:
        return LOGF_FATAL;
    case PKCS11H_LOG_WARN:
        return LOGF_WARN;
    case PKCS11H_LOG_INFO:
        return LOGF_INFO;
    case PKCS11H_LOG_DEBUG1:
        return LOGF_DEBUG7;
    case PKCS11H_LOG_DEBUG2:
        return LOGF_DEBUG9;
    default:
        return LOGF_FATAL;
    }
}

// The verbosity number is tested against the flag words bit by bit.
static unsigned _pkcs11_msg_corvane2pkcs11(const unsigned v)
{
    // Tests run from the most detailed level down and the first match wins, so a value with
    // several of these bits set gets the most talkative level. A verbosity of 0 matches none and
    // yields PKCS11H_LOG_ERROR.
    if (v & LOGF_DEBUG9)
        return PKCS11H_LOG_DEBUG2;
    if (v & LOGF_DEBUG7)
        return PKCS11H_LOG_DEBUG1;
    if (v & 0x01)
        return PKCS11H_LOG_INFO;
    if (v & 0x40)
        return PKCS11H_LOG_WARN;
    return PKCS11H_LOG_ERROR;
}

// Reads the verbosity at the moment of the call. Both set-up routines pass the result to
// pkcs11h_setLogLevel once, during start.
unsigned pkcs11_msg_level()
{
    return _pkcs11_msg_corvane2pkcs11((unsigned)get_debug_level());
}

static void _pkcs11_corvane_log(void *const, unsigned flags, const char *const szFormat,
                                va_list args)
{
    char Buffer[10 * 1024];
    // Text that does not fit the 10 KB buffer is cut off, not split over several lines.
    vsnprintf(Buffer, sizeof(Buffer), szFormat, args);
    Buffer[sizeof(Buffer) - 1] = '\0';
    // The finished text goes through "%s", so a percent sign in a library message is not taken as
    // a format directive a second time.
    msg(_pkcs11_msg_pkcs112corvane(flags), "%s", Buffer);
}

// ---------------------------------------------------------------- prompts

static PKCS11H_BOOL _pkcs11_corvane_token_prompt(void *const, void *const,
                                                 const pkcs11h_token_id_t token, const unsigned)
{
    // Called by the library when it needs a token that is not present. The username field carries
    // the request text out, and the answer comes back in the password field.
    struct user_pass token_resp;
    ASSERT(token != nullptr);
    memset(&token_resp, 0, sizeof(token_resp));
    token_resp.defined = false;
    token_resp.nocache = true;
    snprintf(token_resp.username, sizeof(token_resp.username), "Please insert %s token",
             token->label);
    // A failed query counts as a refusal, so the library is told that the token is not available.
    if (!get_user_pass(&token_resp, nullptr, "token-insertion-request",
                       UP_ASK_MANAGEMENT | UP_NEED_OK | UP_NOFATAL))
        return false;
    // Only the exact lower-case answer "ok" confirms; other text is a refusal.
    return strcmp(token_resp.password, "ok") == 0;
}

static PKCS11H_BOOL _pkcs11_corvane_pin_prompt(void *const, void *const,
                                               const pkcs11h_token_id_t token, const unsigned,
                                               char *const pin, const size_t pin_max)
{
    // Called by the library when it needs a PIN. The PIN is collected in a local user_pass, copied
    // into the library's buffer of pin_max bytes and then purged from the local copy.
    struct user_pass token_pass;
    char prompt[1024];
    ASSERT(token != nullptr);
    snprintf(prompt, sizeof(prompt), "%s token", token->label);
    memset(&token_pass, 0, sizeof(token_pass));
    token_pass.defined = false;
    token_pass.nocache = true;

    bool ok = false;
    // pkcs11_pin_file is read at each prompt, so a value set after pkcs11_initialize still takes
    // effect. It stays null when no file was configured.
    if (get_user_pass(&token_pass, pkcs11_pin_file, prompt,
                      UP_ASK_MANAGEMENT | UP_PASSWORD_ONLY | UP_NOFATAL)) {
        // With pin_max 0, pin_max - 1 would wrap to a huge size, so nothing is copied. strncpy
        // adds no terminator when it fills the space, hence the explicit one: with pin_max 8, at
        // most 7 characters of the PIN are kept.
        if (pin_max > 0) {
            strncpy(pin, token_pass.password, pin_max - 1);
            pin[pin_max - 1] = '\0';
        }
        // An empty PIN is reported as no PIN. The size test comes first so that pin[0] is not read
        // from a buffer without room.
        ok = pin_max > 0 && pin[0] != '\0';
    }
    // Runs whether or not the query succeeded, because token_pass may hold the PIN on the stack.
    purge_user_pass(&token_pass, true);
    return ok;
}

static PKCS11H_BOOL _pkcs11_corvane_show_pkcs11_ids_pin_prompt(void *const, void *const,
                                                               const pkcs11h_token_id_t token,
                                                               const unsigned, char *const pin,
                                                               const size_t pin_max)
{
    // The console counterpart of the PIN prompt, installed by show_pkcs11_ids. Input goes straight
    // into the library's buffer, so there is no local copy to purge.
    char prompt[2048];
    ASSERT(token != nullptr);
    snprintf(prompt, sizeof(prompt), "Please enter '%s' token PIN or 'cancel': ", token->display);
    if (!get_console_input(prompt, false, pin, (int)pin_max))
        msg(LOGF_FATAL, "Cannot read password from stdin");
    // The word "cancel" is reserved as the way out, so a PIN spelled exactly like that cannot be
    // entered here.
    return strcmp(pin, "cancel") != 0;
}

// ---------------------------------------------------------------- library start and stop

bool pkcs11_initialize(const bool protected_auth, const int nPINCachePeriod)
{
    // Brings the library up and installs the hooks. Each failing step is fatal, so the function
    // returns only after complete success, and then with true. It has to run before
    // pkcs11_addProvider.
    CK_RV rv = CKR_FUNCTION_FAILED;

    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_initialize - entered");

    // The system table must be in place before pkcs11h_initialize, because the library already
    // uses its memory functions while starting.
    if ((rv = pkcs11h_engine_setSystem(&s_pkcs11h_sys_engine)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot initialize system engine %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_initialize()) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot initialize %ld-'%s'", rv, pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_setLogHook(_pkcs11_corvane_log, nullptr)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set hooks %ld-'%s'", rv, pkcs11h_getMessage(rv));
    pkcs11h_setLogLevel(pkcs11_msg_level());
    if ((rv = pkcs11h_setForkMode(TRUE)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set fork mode %ld-'%s'", rv, pkcs11h_getMessage(rv));
    // The || stops at the first hook that fails, so rv holds that hook's error for the message.
    // The hooks are set before a provider is added, as work on its tokens may prompt.
    if ((rv = pkcs11h_setTokenPromptHook(_pkcs11_corvane_token_prompt, nullptr)) != CKR_OK ||
        (rv = pkcs11h_setPINPromptHook(_pkcs11_corvane_pin_prompt, nullptr)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set hooks %ld-'%s'", rv, pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_setProtectedAuthentication(protected_auth)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set protected authentication mode %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_setPINCachePeriod(nPINCachePeriod)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set Pcache period %ld-'%s'", rv, pkcs11h_getMessage(rv));

    // Set last, so the guarded functions never see a half-configured library as started.
    pkcs11_initialized = true;
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_initialize - return %ld-'%s'", rv, pkcs11h_getMessage(rv));
    return true;
}

// Clearing the flag makes pkcs11_logout and the management listing return early from now on, until
// pkcs11_initialize runs again.
void pkcs11_terminate()
{
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_terminate - entered");
    pkcs11h_terminate();
    pkcs11_initialized = false;
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_terminate - return");
}

// For the child after a fork: PKCS#11 requires a child process to initialize its modules anew
// before using them.
void pkcs11_forkFixup()
{
    pkcs11h_forkFixup();
}

bool pkcs11_addProvider(const char *const provider, const bool protected_auth,
                        const unsigned private_mode, const bool cert_private)
{
    ASSERT(provider != nullptr);
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_addProvider - entered - provider='%s', private_mode=%08x",
        provider, private_mode);
    msg(LOGF_INFO, "PKCS#11: Adding PKCS#11 provider '%s'", provider);

    // The provider string serves twice, as the reference name inside the library and as the module
    // to load.
    const CK_RV rv = pkcs11h_addProvider(provider, provider, protected_auth, private_mode,
                                         PKCS11H_SLOTEVENT_METHOD_AUTO, 0, cert_private);
    // Unlike the steps in pkcs11_initialize, a failure here only warns. The caller learns of it
    // from the false result and can go on with other providers.
    if (rv != CKR_OK)
        msg(LOGF_WARN, "PKCS#11: Cannot initialize provider '%s' %ld-'%s'", provider, rv,
            pkcs11h_getMessage(rv));

    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_addProvider - return rv=%ld-'%s'", rv,
        pkcs11h_getMessage(rv));
    return rv == CKR_OK;
}

// False can mean that the library was not started or that the logout failed; the result does not
// tell which.
bool pkcs11_logout()
{
    return pkcs11_initialized && pkcs11h_logout() == CKR_OK;
}

// ---------------------------------------------------------------- the TLS context's key

bool SSL_CTX_use_pkcs11(SSL_CTX *const ssl_ctx, const bool pkcs11_id_management,
                        const char *const pkcs11_id)
{
    // Turns an id into a certificate, opens an OpenSSL session on it and installs the session's
    // key and certificate in ssl_ctx. All handles are declared here and start as null, since C++
    // forbids a goto past an initialization and cleanup frees just what was obtained.
    pkcs11h_certificate_id_t certificate_id = nullptr;
    pkcs11h_certificate_t certificate = nullptr;
    pkcs11h_openssl_session_t openssl_session = nullptr;
    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    CK_RV rv = CKR_OK;
    bool ok = false;

    ASSERT(ssl_ctx != nullptr);
    // pkcs11_id may be null only when the management side supplies the id; in that mode a given
    // pkcs11_id is ignored.
    ASSERT(pkcs11_id_management || pkcs11_id != nullptr);

    msg(LOGF_DEBUG9,
        "PKCS#11: SSL_CTX_use_pkcs11 - entered - ssl_ctx=%p, pkcs11_id_management=%d, "
        "pkcs11_id='%s'",
        (void *)ssl_ctx, pkcs11_id_management ? 1 : 0, pkcs11_id ? pkcs11_id : "[NULL]");

    if (pkcs11_id_management) {
        struct user_pass id_resp;
        memset(&id_resp, 0, sizeof(id_resp));
        id_resp.defined = false;
        id_resp.nocache = true;
        snprintf(id_resp.username, sizeof(id_resp.username), "Please specify PKCS#11 id to use");
        // The id typed by the operator comes back in the password field. If the query fails, rv is
        // still CKR_OK, so the closing debug line shows ok=0 with rv=0.
        if (!get_user_pass(&id_resp, nullptr, "pkcs11-id-request",
                           UP_ASK_MANAGEMENT | UP_NOFATAL | UP_NEED_STR))
            goto cleanup;
        rv = pkcs11h_certificate_deserializeCertificateId(&certificate_id, id_resp.password);
    } else {
        rv = pkcs11h_certificate_deserializeCertificateId(&certificate_id, pkcs11_id);
    }
    if (rv != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot deserialize id %ld-'%s'", rv, pkcs11h_getMessage(rv));
        goto cleanup;
    }

    // Opening the certificate may call the token and PIN hooks, as PROMPT_MASK allows both. The
    // PIN cache period given here is infinite, apart from the general period set in
    // pkcs11_initialize.
    if ((rv = pkcs11h_certificate_create(certificate_id, nullptr, PROMPT_MASK,
                                         PKCS11H_PIN_CACHE_INFINITE, &certificate)) != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate %ld-'%s'", rv, pkcs11h_getMessage(rv));
        goto cleanup;
    }

    // If this fails, certificate is still set and cleanup frees it. After success it is nulled, so
    // that it is not freed a second time beside the session.
    if ((openssl_session = pkcs11h_openssl_createSession(certificate)) == nullptr) {
        msg(LOGF_WARN, "PKCS#11: Cannot initialize openssl session");
        goto cleanup;
    }
    // The session owns the certificate from here on.
    certificate = nullptr;

    // A key object whose private operations the library sends to the token.
    if ((pkey = pkcs11h_openssl_session_getEVP(openssl_session)) == nullptr) {
        msg(LOGF_WARN, "PKCS#11: Unable get rsa object");
        goto cleanup;
    }
    if ((x509 = pkcs11h_openssl_session_getX509(openssl_session)) == nullptr) {
        msg(LOGF_WARN, "PKCS#11: Unable get certificate object");
        goto cleanup;
    }

    if (!SSL_CTX_use_PrivateKey(ssl_ctx, pkey)) {
        msg(LOGF_WARN, "PKCS#11: Cannot set private key for openssl");
        goto cleanup;
    }
    if (!SSL_CTX_use_certificate(ssl_ctx, x509)) {
        msg(LOGF_WARN, "PKCS#11: Cannot set certificate for openssl");
        goto cleanup;
    }
    ok = true;

// Reached on success as well as on failure. The local handles are released either way, and only ok
// tells whether the context received both objects.
cleanup:
    // The context holds its own references to the key and the certificate.
    if (x509)
        X509_free(x509);
    if (pkey)
        EVP_PKEY_free(pkey);
    if (certificate)
        pkcs11h_certificate_freeCertificate(certificate);
    if (certificate_id)
        pkcs11h_certificate_freeCertificateId(certificate_id);
    if (openssl_session)
        pkcs11h_openssl_freeSession(openssl_session);

    msg(LOGF_DEBUG9, "PKCS#11: SSL_CTX_use_pkcs11 - return ok=%d, rv=%ld", ok ? 1 : 0, rv);
    return ok;
}

// ---------------------------------------------------------------- management listing

static CK_RV enum_end_certificates(pkcs11h_certificate_id_list_t *list)
{
    *list = nullptr;
    // The null argument before list means that issuer certificates are not collected, only end
    // certificates. The caller frees the list with pkcs11h_certificate_freeCertificateIdList.
    return pkcs11h_certificate_enumCertificateIds(PKCS11H_ENUM_METHOD_CACHE_EXIST, nullptr,
                                                  PROMPT_MASK, nullptr, list);
}

// The serialized form of an id in a new heap string; NULL with rv set on failure.
static char *serialize_id(pkcs11h_certificate_id_t certificate_id, CK_RV *rv)
{
    // Two passes: with a null buffer the library only reports the size needed, then the second
    // call fills a buffer of that size. The caller releases the string with free().
    size_t max = 0;
    if ((*rv = pkcs11h_certificate_serializeCertificateId(nullptr, &max, certificate_id)) !=
        CKR_OK)
        return nullptr;
    char *s = (char *)malloc(max);
    if (!s)
        msg(LOGF_FATAL, "PKCS#11: Cannot allocate memory");
    if ((*rv = pkcs11h_certificate_serializeCertificateId(s, &max, certificate_id)) != CKR_OK) {
        free(s);
        return nullptr;
    }
    return s;
}

int pkcs11_management_id_count()
{
    // Tells the management side how many entries it can ask for: a count of 3 means indexes 0 to 2
    // for pkcs11_management_id_get. Both calls enumerate afresh, so a token inserted or removed
    // between them can shift the indexes.
    pkcs11h_certificate_id_list_t id_list = nullptr;
    int count = 0;

    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_management_id_count - entered");
    // Without a started library (no provider configured) there is nothing to list.
    if (!pkcs11_initialized)
        return 0;
    const CK_RV rv = enum_end_certificates(&id_list);
    // A failed enumeration is logged and then reported as a count of 0, the same as an empty list.
    if (rv != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate list %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
    } else {
        for (pkcs11h_certificate_id_list_t e = id_list; e; e = e->next)
            ++count;
    }
    if (id_list)
        pkcs11h_certificate_freeCertificateIdList(id_list);
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_management_id_count - return count=%d", count);
    return count;
}

bool pkcs11_management_id_get(const int index, char **const id, char **const base64)
{
    // Fetches one listed certificate as its serialized id and its base64 text. On success the
    // caller owns both heap strings; on every failure both outputs are null. The results are built
    // in internal_id and internal_base64 first, so the caller never receives one without the
    // other.
    pkcs11h_certificate_id_list_t id_list = nullptr;
    pkcs11h_certificate_id_list_t entry = nullptr;
    pkcs11h_certificate_t certificate = nullptr;
    unsigned char *certificate_blob = nullptr;
    size_t certificate_blob_size = 0;
    char *internal_id = nullptr;
    char *internal_base64 = nullptr;
    int count = 0;
    bool success = false;
    CK_RV rv;

    ASSERT(id != nullptr);
    ASSERT(base64 != nullptr);

    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_management_id_get - entered index=%d", index);
    *id = nullptr;
    *base64 = nullptr;
    if (!pkcs11_initialized)
        return false;

    if ((rv = enum_end_certificates(&id_list)) != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate list %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
        goto cleanup;
    }

    entry = id_list;
    // Walks the list to the requested position. With three entries, index 2 stops at the last one
    // and index 3 runs off the end and leaves entry null.
    while (entry && count < index) {
        entry = entry->next;
        ++count;
    }
    // A negative index never enters the loop and would leave entry at the first certificate, so it
    // is refused here.
    if (!entry || index < 0) {
        msg(LOGF_DEBUG9, "PKCS#11: pkcs11_management_id_get - no certificate at index=%d", index);
        goto cleanup;
    }

    if ((internal_id = serialize_id(entry->certificate_id, &rv)) == nullptr) {
        msg(LOGF_WARN, "PKCS#11: Cannot serialize certificate id %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
        goto cleanup;
    }

    if ((rv = pkcs11h_certificate_create(entry->certificate_id, nullptr, PROMPT_MASK,
                                         PKCS11H_PIN_CACHE_INFINITE, &certificate)) != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate %ld-'%s'", rv, pkcs11h_getMessage(rv));
        goto cleanup;
    }

    // The first call asks only for the size, so that the buffer can be allocated before the second
    // call copies the certificate bytes.
    if ((rv = pkcs11h_certificate_getCertificateBlob(certificate, nullptr,
                                                     &certificate_blob_size)) != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate blob %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
        goto cleanup;
    }
    // malloc(0) may return null without being out of memory, so at least one byte is requested to
    // keep null meaning failure.
    if ((certificate_blob = (unsigned char *)malloc(certificate_blob_size ? certificate_blob_size
                                                                          : 1)) == nullptr)
        msg(LOGF_FATAL, "PKCS#11: Cannot allocate memory");
    if ((rv = pkcs11h_certificate_getCertificateBlob(certificate, certificate_blob,
                                                     &certificate_blob_size)) != CKR_OK) {
        msg(LOGF_WARN, "PKCS#11: Cannot get certificate blob %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
        goto cleanup;
    }

    if (base64_encode(certificate_blob, (int)certificate_blob_size, &internal_base64) == -1) {
        msg(LOGF_WARN, "PKCS#11: Cannot encode certificate");
        goto cleanup;
    }

    *id = internal_id;
    // Ownership has moved to the caller. Nulling the local pointer turns the free() in cleanup
    // into a no-op; the same is done for the base64 text.
    internal_id = nullptr;
    *base64 = internal_base64;
    internal_base64 = nullptr;
    success = true;

cleanup:
    if (id_list)
        pkcs11h_certificate_freeCertificateIdList(id_list);
    if (certificate)
        pkcs11h_certificate_freeCertificate(certificate);
    free(certificate_blob);
    free(internal_id);
    free(internal_base64);
    msg(LOGF_DEBUG9, "PKCS#11: pkcs11_management_id_get - return success=%d, id='%s'",
        success ? 1 : 0, *id ? *id : "[NULL]");
    return success;
}

// ---------------------------------------------------------------- --show-pkcs11-ids

void show_pkcs11_ids(const char *const provider, const bool cert_private)
{
    // A one-shot console job: it starts the library, prints each end certificate with its
    // serialized id and stops the library again. Every failure is fatal, so there is no cleanup
    // path for errors.
    const unsigned flags = LOGF_NOTIMESTAMP | LOGF_NOLF | LOGF_INFO;
    pkcs11h_certificate_id_list_t user_certificates = nullptr;
    CK_RV rv;

    // The system table and the token prompt hook set by pkcs11_initialize are not installed here,
    // so the library keeps its own defaults for them.
    if ((rv = pkcs11h_initialize()) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot initialize %ld-'%s'", rv, pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_setLogHook(_pkcs11_corvane_log, nullptr)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set hooks %ld-'%s'", rv, pkcs11h_getMessage(rv));
    pkcs11h_setLogLevel(pkcs11_msg_level());
    // Protected authentication is switched on here and again for the provider below, with no
    // parameter to turn it off.
    if ((rv = pkcs11h_setProtectedAuthentication(TRUE)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set protected authentication %ld-'%s'", rv,
            pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_setPINPromptHook(_pkcs11_corvane_show_pkcs11_ids_pin_prompt, nullptr)) !=
        CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot set PIN hook %ld-'%s'", rv, pkcs11h_getMessage(rv));
    if ((rv = pkcs11h_addProvider(provider, provider, TRUE, 0, PKCS11H_SLOTEVENT_METHOD_AUTO, 0,
                                  cert_private)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot add provider '%s' %ld-'%s'", provider, rv,
            pkcs11h_getMessage(rv));
    if ((rv = enum_end_certificates(&user_certificates)) != CKR_OK)
        msg(LOGF_FATAL, "PKCS#11: Cannot enumerate certificates %ld-'%s'", rv,
            pkcs11h_getMessage(rv));

    msg(flags, "\nThe following objects are available for use.\n"
               "Each object shown below may be used as parameter to\n"
               "--pkcs11-id option please remember to use single quote mark.\n");

    for (pkcs11h_certificate_id_list_t current = user_certificates; current;
         current = current->next) {
        pkcs11h_certificate_t certificate = nullptr;
        char dn[1024] = {0};
        char serial[1024] = {0};

        // serialize_id returns a heap string, freed at the end of each round. It stores its error
        // in rv, which the message below prints.
        char *ser = serialize_id(current->certificate_id, &rv);
        if (!ser)
            msg(LOGF_FATAL, "PKCS#11: Cannot serialize certificate %ld-'%s'", rv,
                pkcs11h_getMessage(rv));
        if ((rv = pkcs11h_certificate_create(current->certificate_id, nullptr, PROMPT_MASK,
                                             PKCS11H_PIN_CACHE_INFINITE, &certificate)) != CKR_OK)
            msg(LOGF_FATAL, "PKCS#11: Cannot create certificate %ld-'%s'", rv,
                pkcs11h_getMessage(rv));
        // This gives an X509 object of its own, which the loop frees separately from the
        // certificate handle.
        X509 *x509 = pkcs11h_openssl_getX509(certificate);
        if (!x509)
            msg(LOGF_FATAL, "PKCS#11: Cannot get X509");

        // Given a buffer and its size, the call writes a terminated string and cuts a long subject
        // name to fit.
        X509_NAME_oneline(X509_get_subject_name(x509), dn, sizeof(dn));

        // i2a_ASN1_INTEGER can print only to a BIO, so the serial number goes through a memory BIO
        // to become a string. It is written in hexadecimal: serial 4660 shows as 1234.
        BIO *bio = BIO_new(BIO_s_mem());
        if (!bio)
            msg(LOGF_FATAL, "PKCS#11: Cannot create BIO");
        i2a_ASN1_INTEGER(bio, X509_get_serialNumber(x509));
        // One byte is held back for the terminator. BIO_read returns a negative value when there
        // is nothing to read, and the next line then yields an empty string instead of indexing
        // before the array.
        const int n = BIO_read(bio, serial, sizeof(serial) - 1);
        serial[n < 0 ? 0 : n] = '\0';

        msg(flags, "\nCertificate\n"
                   "       DN:             %s\n"
                   "       Serial:         %s\n"
                   "       Serialized id:  %s\n",
            dn, serial, ser);

        X509_free(x509);
        pkcs11h_certificate_freeCertificate(certificate);
        BIO_free_all(bio);
        free(ser);
    }

    // The list is released while the library is still running; pkcs11h_terminate has to come last.
    pkcs11h_certificate_freeCertificateIdList(user_certificates);
    pkcs11h_terminate();
}
