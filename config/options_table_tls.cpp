// Directive rows: the rest of the data-channel group, the TLS control channel
// and PKCS#11.
#include "crypto/pkcs11.h"
#include "config/options_table.h"

#include <cstdio>
#include <iterator>

#include "core/error.h"
#include "crypto/ssl.h"

// ---------------------------------------------------------------------------
// Compression and data-channel crypto

static void opt_comp_noadapt(struct option_call *c)
{
    // Clears one bit and keeps the rest of the lzo setting. It acts on the value reached so far,
    // so a later directive that sets the bit again would win.
    c->options->lzo &= ~COMP_ADAPTIVE;
}
static void opt_prng(struct option_call *c)
{
    struct options *o = c->options;
    // strcmp returns nonzero for a different word, so any word but "none" is kept as the hash name
    // and "none" becomes a null pointer.
    o->prng_hash = strcmp(c->p[1], "none") ? c->p[1] : nullptr;
    if (c->p[2]) {
        const int nsl = atoi(c->p[2]);
        // Both ends are allowed. The limits appear again as arguments of the message, so change
        // them in both places. The hash above is already stored when a length is refused.
        if (nsl < 16 || nsl > 64) {
            msg(c->msglevel, "prng parameter nonce_secret_len must be between %d and %d", 16, 64);
            return;
        }
        o->prng_nonce_secret_len = nsl;
    }
}
static void opt_replay_window(struct option_call *c)
{
    struct options *o = c->options;
    // The row requires no parameter, so that a bare directive gets this specific message. The
    // check also protects the atoi below from a null pointer.
    if (!c->p[1]) {
        msg(c->msglevel, "replay-window option is missing window size parameter");
        return;
    }
    const int n = atoi(c->p[1]);
    if (n < 0 || n > 65536) {
        msg(c->msglevel, "replay-window window size parameter (%d) must be between %d and %d", n,
            0, 65536);
        return;
    }
    // Stored before the time word is examined. "replay-window 128 15" sets window 128 and time 15;
    // "replay-window 128 900" sets the window to 128, refuses 900 and leaves replay_time as it
    // was.
    o->replay_window = n;
    if (c->p[2]) {
        const int t = atoi(c->p[2]);
        if (t < 0 || t > 600) {
            msg(c->msglevel,
                "replay-window time window parameter (%d) must be between %d and %d", t, 0, 600);
            return;
        }
        o->replay_time = t;
    }
}
static void opt_engine(struct option_call *c)
{
    // Without a word the name "auto" is stored, so a null engine means that the directive did not
    // set one.
    c->options->engine = c->p[1] ? c->p[1] : "auto";
}

// Only prng can count on p[1]; replay-window and engine require nothing and test for it
// themselves.
static const struct option_row rows_crypto2[] = {
    {"comp-noadapt", 0, PERMIT_LZO, opt_comp_noadapt},
    {"prng", 1, PERMIT_DATA_CHANNEL, opt_prng},
    {"replay-window", 0, PERMIT_DATA_CHANNEL, opt_replay_window},
    {"engine", 0, PERMIT_GENERAL, opt_engine},
};

// ---------------------------------------------------------------------------
// TLS

static void opt_askpass(struct option_call *c)
{
    c->options->key_pass_file = c->p[1] ? c->p[1] : "stdin";
}
static void opt_auth_nocache(struct option_call *)
{
    // Takes effect at once through a call, without a field in the options record.
    ssl_set_auth_nocache();
}
// One body for the directives that just keep a word. The pointer is stored without a check of its
// text, and a repeated directive replaces the earlier word.
template <const char *options::*M> static void opt_word(struct option_call *c)
{
    c->options->*M = c->p[1];
}
static void opt_tls_verify(struct option_call *c)
{
    // Handled like ipchange: the old value is checked for the warning, then commas become spaces
    // in a new text from the record's arena.
    if (option_script(c, &c->options->tls_verify, "tls-verify"))
        c->options->tls_verify = string_substitute(c->p[1], ',', ' ', &c->options->gc);
}
static void opt_ns_cert_type(struct option_call *c)
{
    // Each word replaces the whole value; an unknown word is reported and leaves it unchanged.
    if (!strcmp(c->p[1], "server"))
        c->options->ns_cert_type = 0x40;
    else if (!strcmp(c->p[1], "client"))
        c->options->ns_cert_type = 0x80;
    else
        msg(c->msglevel, "--ns-cert-type must be 'client' or 'server'");
}
// Word j (1 to 15) read as hexadecimal into entry j-1; a word that is not
// hexadecimal leaves its entry alone.
static void hex_list(char **p, unsigned *list)
{
    for (int j = 1; j < MAX_PARMS && p[j]; ++j) {
        unsigned v;
        // The position is kept even when a word is skipped: "a0 zz 88" sets entry 0 to 0xa0,
        // leaves entry 1 alone and sets entry 2 to 0x88. A 0x prefix is accepted by %x too.
        if (sscanf(p[j], "%x", &v) == 1)
            list[j - 1] = v;
    }
}
static void opt_remote_cert_ku(struct option_call *c)
{
    hex_list(c->p, c->options->remote_cert_ku);
}
static void opt_remote_cert_tls(struct option_call *c)
{
    struct options *o = c->options;
    if (!strcmp(c->p[1], "server")) {
        // Writes the same fields as "remote-cert-ku a0 88" together with a remote-cert-eku line,
        // so for each entry written the later of these directives wins.
        o->remote_cert_ku[0] = 0xa0;
        o->remote_cert_ku[1] = 0x88;
        o->remote_cert_eku = "TLS Web Server Authentication";
    } else if (!strcmp(c->p[1], "client")) {
        o->remote_cert_ku[0] = 0x80;
        o->remote_cert_ku[1] = 0x08;
        o->remote_cert_ku[2] = 0x88;
        o->remote_cert_eku = "TLS Web Client Authentication";
    } else {
        msg(c->msglevel, "--remote-cert-tls must be 'client' or 'server'");
    }
}
// For numeric directives without limits of their own; the member pointer picks the int field and
// positive_atoi does the conversion.
template <int options::*M> static void opt_positive(struct option_call *c)
{
    c->options->*M = positive_atoi(c->p[1]);
}
static void opt_show_pkcs11_ids(struct option_call *c)
{
    int v = c->options->verbosity;
    // Works on a copy, so the record is not changed: -1 becomes 0, 20 becomes 15 and 4 stays 4.
    // The verbosity is the one known at this point, so a line that sets it must come earlier to
    // count.
    v = v < 0 ? 0 : (v > 15 ? 15 : v);
    set_debug_level(v, 0);
    // The null test must come first, because the second word is optional and atoi cannot take a
    // null pointer. Absent or "0" gives false, "1" gives true.
    show_pkcs11_ids(c->p[1], c->p[2] != nullptr && atoi(c->p[2]) != 0);
    corvane_exit(0);
}
static void opt_pkcs11_providers(struct option_call *c)
{
    // Word j lands in entry j - 1, as p[0] is the directive name. A second line overwrites from
    // the start, and entries beyond its last word keep their old pointers.
    for (int j = 1; j < MAX_PARMS && c->p[j]; ++j)
        c->options->pkcs11_providers[j - 1] = c->p[j];
}
static void bool_list(char **p, int *list)
{
    // Every word given writes its entry, unlike in hex_list: "1 0 2" gives 1, 0, 1, and a word
    // that is not a number gives 0.
    for (int j = 1; j < MAX_PARMS && p[j]; ++j)
        list[j - 1] = atoi(p[j]) != 0;
}
static void opt_pkcs11_protected_authentication(struct option_call *c)
{
    bool_list(c->p, c->options->pkcs11_protected_authentication);
}
static void opt_pkcs11_private_mode(struct option_call *c)
{
    hex_list(c->p, c->options->pkcs11_private_mode);
}
static void opt_pkcs11_cert_private(struct option_call *c)
{
    bool_list(c->p, c->options->pkcs11_cert_private);
}
static void opt_pkcs11_pin_cache(struct option_call *c)
{
    // Uses atoi, not the positive_atoi of the timing rows, so a negative period is stored as
    // given.
    c->options->pkcs11_pin_cache_period = atoi(c->p[1]);
}

// remote-cert-ku and the two pkcs11 rows with 0 accept a bare directive: their list loops then end
// at once and change nothing.
static const struct option_row rows_tls2[] = {
    {"askpass", 0, PERMIT_GENERAL, opt_askpass},
    {"auth-nocache", 0, PERMIT_GENERAL, opt_auth_nocache},
    {"single-session", 0, PERMIT_GENERAL, opt_set_flag<&options::single_session>},
    {"push-peer-info", 0, PERMIT_GENERAL, opt_set_flag<&options::push_peer_info>},
    {"tls-exit", 0, PERMIT_GENERAL, opt_set_flag<&options::tls_exit>},
    {"tls-cipher", 1, PERMIT_GENERAL, opt_word<&options::cipher_list>},
    {"crl-verify", 1, PERMIT_GENERAL, opt_word<&options::crl_file>},
    {"tls-verify", 1, PERMIT_SCRIPT, opt_tls_verify},
    {"tls-export-cert", 1, PERMIT_GENERAL, opt_word<&options::tls_export_cert>},
    {"tls-remote", 1, PERMIT_GENERAL, opt_word<&options::tls_remote>},
    {"ns-cert-type", 1, PERMIT_GENERAL, opt_ns_cert_type},
    {"remote-cert-ku", 0, PERMIT_GENERAL, opt_remote_cert_ku},
    {"remote-cert-eku", 1, PERMIT_GENERAL, opt_word<&options::remote_cert_eku>},
    {"remote-cert-tls", 1, PERMIT_GENERAL, opt_remote_cert_tls},
    {"tls-timeout", 1, PERMIT_TLS_TIMING, opt_positive<&options::tls_timeout>},
    {"reneg-bytes", 1, PERMIT_TLS_TIMING, opt_positive<&options::renegotiate_bytes>},
    {"reneg-pkts", 1, PERMIT_TLS_TIMING, opt_positive<&options::renegotiate_packets>},
    {"reneg-sec", 1, PERMIT_TLS_TIMING, opt_positive<&options::renegotiate_seconds>},
    {"hand-window", 1, PERMIT_TLS_TIMING, opt_positive<&options::handshake_window>},
    {"tran-window", 1, PERMIT_TLS_TIMING, opt_positive<&options::transition_window>},
    {"show-pkcs11-ids", 1, PERMIT_GENERAL, opt_show_pkcs11_ids},
    {"pkcs11-providers", 1, PERMIT_GENERAL, opt_pkcs11_providers},
    {"pkcs11-protected-authentication", 0, PERMIT_GENERAL, opt_pkcs11_protected_authentication},
    {"pkcs11-private-mode", 1, PERMIT_GENERAL, opt_pkcs11_private_mode},
    {"pkcs11-cert-private", 0, PERMIT_GENERAL, opt_pkcs11_cert_private},
    {"pkcs11-pin-cache", 1, PERMIT_GENERAL, opt_pkcs11_pin_cache},
    {"pkcs11-id", 1, PERMIT_GENERAL, opt_word<&options::pkcs11_id>},
    {"pkcs11-id-management", 0, PERMIT_GENERAL, opt_set_flag<&options::pkcs11_id_management>},
};

// One file supplies two groups because they hold separate places in the dispatch order. The sizes
// are taken from the arrays, so a new row needs no further edit.
const struct option_table option_table_crypto2 = {rows_crypto2, std::size(rows_crypto2)};
const struct option_table option_table_tls2 = {rows_tls2, std::size(rows_tls2)};
