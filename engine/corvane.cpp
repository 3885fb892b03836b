// Program entry: the outer loop re-reads the configuration after every
// SIGHUP, the inner loop builds a new tunnel instance after every SIGUSR1.
// Between reading the configuration and the first instance run the
// stand-alone jobs (listings, key generation, crypto self-test).
#include "crypto/pkcs11.h"
#include "engine/corvane.h"

#include "config/options.h"
#include "core/error.h"
#include "core/event.h"
#include "core/fdmisc.h"
#include "core/misc.h"
#include "crypto/crypto.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/forward.h"
#include "engine/init.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "server/multi.h"

// ---------------------------------------------------------------------------
// Context levels

void context_clear(struct context *c)
{
    memset(c, 0, sizeof(*c));
}

void context_clear_1(struct context *c)
{
    memset(&c->c1, 0, sizeof(c->c1));
}

void context_clear_2(struct context *c)
{
    memset(&c->c2, 0, sizeof(c->c2));
}

void context_clear_all_except_first_time(struct context *c)
{
    const int first_time_save = c->first_time;
    const struct context_persist cpsave = c->persist;
    context_clear(c);
    c->first_time = first_time_save;
    c->persist = cpsave;
}

void context_init_1(struct context *c)
{
    context_clear_1(c);
    packet_id_persist_init(&c->c1.pid_persist);
    init_connection_list(c);
    init_query_passwords(c);
    if (c->first_time) {
        const struct options *o = &c->options;
        pkcs11_initialize(true, o->pkcs11_pin_cache_period);
        for (int i = 0; i < MAX_PARMS && o->pkcs11_providers[i]; ++i)
            pkcs11_addProvider(o->pkcs11_providers[i], o->pkcs11_protected_authentication[i],
                               o->pkcs11_private_mode[i], o->pkcs11_cert_private[i]);
    }
    init_proxy(c, PROXY_SCOPE_CONFIG);
}

void context_gc_free(struct context *c)
{
    gc_free(&c->c2.gc);
    gc_free(&c->options.gc);
    gc_free(&c->gc);
}

// ---------------------------------------------------------------------------
// Process-wide start and end

bool init_static()
{
    init_random_seed();
    error_reset();
    reset_check_status();
    update_time();
    init_ssl_lib();
    prng_init(nullptr, 0);
    // A fatal exit still deletes the routes, runs the down script and closes the device.
    error_set_tun_abort_hook(tun_abort);
    // A signal that lands between a loop's look at the record and its wait ends the wait.
    event_signal_wakeup_init();
    return true;
}

void uninit_static()
{
    prng_uninit();
    free_ssl_lib();
    pkcs11_terminate();
}

void init_verb_mute(struct context *c, const unsigned int flags)
{
    if (flags & VERB_MUTE_LEVELS) {
        set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
        set_debug_level(c->options.verbosity, DEBUG_LEVEL_CLAMP);
        set_mute_cutoff(c->options.mute);
    }
    if (flags & VERB_MUTE_RW_TRACE)
        c->c2.log_rw = c->options.verbosity >= 5 && c->options.verbosity < 6;
}

void init_options_dev(struct options *options)
{
    if (!options->dev && options->dev_node)
        options->dev = corvane_basename(options->dev_node);
}

// ---------------------------------------------------------------------------
// Stand-alone jobs

bool print_openssl_info(const struct options *options)
{
    if (!(options->show_ciphers || options->show_digests || options->show_engines ||
          options->show_tls_ciphers))
        return false;
    if (options->show_ciphers)
        show_available_ciphers();
    if (options->show_digests)
        show_available_digests();
    if (options->show_engines)
        show_available_engines();
    if (options->show_tls_ciphers)
        show_available_tls_ciphers();
    return true;
}

bool do_genkey(const struct options *options)
{
    if (!options->genkey)
        return false;
    notnull(options->shared_secret_file, "shared secret output file (--secret)");
    if (options->mlock)
        do_mlockall(true);
    const int nbits_written = write_key_file(2, options->shared_secret_file);
    msg(LOGF_GENKEY, "Randomly generated %d bit key written to %s", nbits_written,
        options->shared_secret_file);
    return true;
}

void *test_crypto_thread(void *arg)
{
    struct context *c = (struct context *)arg;
    const struct options *options = &c->options;
    ASSERT(options->test_crypto);
    init_verb_mute(c, VERB_MUTE_LEVELS);
    context_init_1(c);
    do_init_crypto_static(c, 0);
    frame_finalize_options(c, options);
    test_crypto(&c->c2.crypto_options, &c->c2.frame);
    key_schedule_free(&c->c1.ks, true);
    packet_id_free(&c->c2.packet_id);
    context_gc_free(c);
    return nullptr;
}

bool do_test_crypto(const struct options *o)
{
    if (!o->test_crypto)
        return false;
    msg(LOGF_INFO, "%s", title_string);
    // A context of its own: the self-test must not touch the real one.
    struct context *c = (struct context *)calloc(1, sizeof(struct context));
    check_malloc_return(c);
    context_clear(c);
    c->options = *o;
    options_detach(&c->options);
    c->first_time = true;
    struct signal_info sig;
    memset(&sig, 0, sizeof(sig));
    c->sig = &sig;
    test_crypto_thread(c);
    free(c);
    return true;
}

// ---------------------------------------------------------------------------
// The point-to-point driver

bool process_signal_p2p(struct context *c)
{
    remap_signal(c);
    return process_signal(c);
}

void tunnel_point_to_point(struct context *c)
{
    context_clear_2(c);
    c->mode = CTX_MODE_P2P;

    init_instance_handle_signals(c, c->es, CLOSE_HARD_USR1_TO_HUP);
    if (c->sig->signal_received)
        return;

    // One pass: timed work, the wait, then at most one I/O. A pending signal
    // is looked at after each step.
    while (true) {
        pre_select(c);
        if (c->sig->signal_received) {
            if (process_signal_p2p(c))
                break;
            continue;
        }
        io_wait(c, p2p_iow_flags(c));
        if (c->sig->signal_received) {
            if (process_signal_p2p(c))
                break;
            continue;
        }
        if (c->c2.event_set_status == READY_TIMEOUT)
            continue;
        process_io(c);
        if (c->sig->signal_received) {
            if (process_signal_p2p(c))
                break;
        }
    }

    uninit_management_callback();
    close_instance(c);
}

// ---------------------------------------------------------------------------
// main

// An exit that came while the configuration was read may have cut it
// short: the process leaves with its exit line before anything checks or
// uses what was read.
static void leave_for_exit(const struct context *c)
{
    print_signal(c->sig, nullptr, LOGF_INFO);
    signal_restart_status(c->sig);
}

int corvane_main(int argc, char *argv[])
{
    // Large and long-lived: on the heap rather than the stack.
    struct context *cp = (struct context *)calloc(1, sizeof(struct context));
    struct context &c = *cp;
    context_clear(&c);
    c.first_time = true;

    init_static();

    bool leave = false;
    do {
        pre_init_signal_catch();
        context_clear_all_except_first_time(&c);
        signal_reset_keep_exit(&siginfo_static);
        c.sig = &siginfo_static;
        gc_init(&c.gc);
        c.es = env_set_create(nullptr);
        init_management(&c);

        init_options(&c.options, true);
        parse_argv(&c.options, argc, argv, LOGF_OPTION_ERROR, PERMIT_MASK_LOCAL, nullptr, c.es);
        init_verb_mute(&c, VERB_MUTE_LEVELS);
        if (signal_is_exit(c.sig->signal_received)) {
            leave_for_exit(&c);
            leave = true;
            break;
        }
        init_plugins(&c);
        open_plugins(&c, true, PLUGIN_INIT_CONFIG);
        init_verb_mute(&c, VERB_MUTE_LEVELS);
        // A plug-in's configuration text may name files; an exit that only
        // came meanwhile is left to the instance, whose set-up it ends.
        if (c.options.config_cut_short) {
            leave_for_exit(&c);
            do_close_plugins(&c);
            leave = true;
            break;
        }
        init_options_dev(&c.options);

        if (print_openssl_info(&c.options) || do_genkey(&c.options)) {
            leave = true;
            break;
        }
        options_postprocess(&c.options);
        show_settings(&c.options);
        msg(LOGF_INFO, "%s", title_string);
        if (do_test_crypto(&c.options)) {
            leave = true;
            break;
        }
        if (!open_management(&c)) {
            leave = true;
            break;
        }
        setenv_settings(c.es, &c.options);
        context_init_1(&c);

        do {
            switch (c.options.mode) {
            case RUN_MODE_P2P:
                tunnel_point_to_point(&c);
                break;
            case RUN_MODE_SERVER:
                tunnel_server(&c);
                break;
            default:
                ASSERT(0);
            }
            // The once-only steps (pid file, daemon, user and group) must not
            // be lost when an instance failed before it reached them.
            if (c.c0)
                c.first_time = false;
            if (c.sig->signal_received)
                print_signal(c.sig, nullptr, LOGF_INFO);
            signal_restart_status(c.sig);
        } while (c.sig->signal_received == SIGUSR1);

        uninit_options(&c.options);
        gc_free(&c.gc);
        if (c.sig->signal_received == SIGHUP) {
            env_set_destroy(c.es);
            c.es = nullptr;
        }
    } while (c.sig->signal_received == SIGHUP);
    (void)leave;

    context_gc_free(&c);
    env_set_destroy(c.es);
    close_management();
    uninit_static();
    free(cp);
    corvane_exit(0);
}
