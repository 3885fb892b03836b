// The options record, the directive parser and its sources, post-processing,
// the options compatibility string, the push list and the value helpers.
#include "config/options.h"
#include "config/helper.h"

#include <algorithm>
#include <string>

#include "config/options_table.h"
#include "core/error.h"
#include "core/env_set.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "engine/sig.h"
#include "net/route.h"

// ---------------------------------------------------------------------------
// The record

void init_options(struct options *o, const int init_gc)
{
    // Everything starts as zero, so fields not set below mean off, empty or null. The memset also
    // wipes o->gc: with init_gc false the record has no arena of its own until the caller supplies
    // one, and gc_owned stays 0 so that uninit_options leaves the arena alone.
    memset(o, 0, sizeof(*o));
    if (init_gc) {
        gc_init(&o->gc);
        o->gc_owned = 1;
    }
    o->mode = RUN_MODE_P2P;
    o->topology = TOPOLOGY_NET30;
    o->ce.proto = PROTO_UDPv4;
    o->ce.connect_retry_seconds = 5;
    o->ce.connect_timeout = 10;
    o->ce.connect_retry_max = 0;
    // Ports and bind_local get values here without their local_port_defined and bind_defined
    // marks. options_postprocess_mutate_ce reads those marks to tell a default from a user's
    // choice, so a default must not set them.
    o->ce.local_port = o->ce.remote_port = 1194;
    o->ce.bind_local = 1;
    o->verbosity = 1;
    o->status_file_update_freq = 60;
    o->status_file_version = 1;
    o->tun_mtu = 1500;
    o->link_mtu = 1500;
    o->mtu_discover_type = -1;
    o->mssfix = 1450;
    o->route_delay_window = 30;
    o->max_routes = 100;
    o->resolve_retry_seconds = RESOLV_RETRY_INFINITE;
    // A negative value means no protocol is forced; options_postprocess_mutate_ce compares
    // protocols when this is 0 or more. Leaving the zero from memset would count as a forced
    // protocol.
    o->proto_force = -1;
    o->occ = 1;
    o->management_log_history_cache = 250;
    o->management_echo_buffer_size = 100;
    o->management_state_buffer_size = 100;
    o->rcvbuf = 65536;
    o->sndbuf = 65536;
    o->real_hash_size = 256;
    o->virtual_hash_size = 256;
    o->n_bcast_buf = 256;
    o->tcp_queue_limit = 64;
    o->max_clients = 1024;
    o->max_routes_per_client = 256;
    o->ifconfig_pool_persist_refresh_freq = 600;
    o->scheduled_exit_interval = 5;
    o->server_poll_timeout = 0;
    o->ciphername = "BF-CBC";
    o->ciphername_defined = 1;
    o->authname = "SHA1";
    o->authname_defined = 1;
    o->prng_hash = "SHA1";
    o->prng_nonce_secret_len = 16;
    o->replay = 1;
    o->replay_window = 64;
    o->replay_time = 15;
    o->use_iv = 1;
    o->key_direction = KEYDIR_BIDIRECTIONAL;
    o->key_method = 2;
    o->tls_timeout = 2;
    o->renegotiate_seconds = 3600;
    o->handshake_window = 60;
    o->transition_window = 3600;
    o->pkcs11_pin_cache_period = -1;
    const char *tmpdir = getenv("TMPDIR");
    // The pointer from getenv is kept as it is, not copied. It refers to the process environment,
    // so a later change of TMPDIR there can change or invalidate tmp_dir.
    o->tmp_dir = tmpdir ? tmpdir : "/tmp";
}

// Frees the arena only for a record whose init_options call created it. Strings, lists and entries
// allocated from o->gc all go with it, so no pointer taken from such a record may be used
// afterwards.
void uninit_options(struct options *o)
{
    if (o->gc_owned)
        gc_free(&o->gc);
}

// Separates a copied record from the one it was copied from. The arena is detached first because
// clone_push_list allocates from o->gc, and the copies must land in this record's arena. The route
// list is dropped rather than copied; rol_check_alloc makes a new one when it is next needed.
void options_detach(struct options *o)
{
    gc_detach(&o->gc);
    o->routes = nullptr;
    clone_push_list(o);
}

void setenv_connection_entry(struct env_set *es, const struct connection_entry *e, const int i)
{
    // Both lambdas build the variable name in this one buffer, adding the entry number: for i = 2,
    // "remote" becomes "remote_2". The buffer is overwritten by the next call.
    char name[64];
    auto set_str = [&](const char *n, const char *v) {
        snprintf(name, sizeof(name), "%s_%d", n, i);
        setenv_str(es, name, v);
    };
    auto set_int = [&](const char *n, int v) {
        snprintf(name, sizeof(name), "%s_%d", n, i);
        setenv_int(es, name, v);
    };
    set_str("proto", proto2ascii(e->proto, false));
    set_str("local", e->local);
    set_int("local_port", e->local_port);
    set_str("remote", e->remote);
    set_int("remote_port", e->remote_port);
    // Proxy variables are set just for entries that use a proxy, so a script can tell by their
    // absence that there is none.
    if (e->http_proxy_options) {
        set_str("http_proxy_server", e->http_proxy_options->server);
        set_int("http_proxy_port", e->http_proxy_options->port);
    }
    if (e->socks_proxy_server) {
        set_str("socks_proxy_server", e->socks_proxy_server);
        set_int("socks_proxy_port", e->socks_proxy_port);
    }
}

void setenv_settings(struct env_set *es, const struct options *o)
{
    setenv_str(es, "config", o->config);
    setenv_int(es, "verb", o->verbosity);
    setenv_int(es, "daemon", o->daemon);
    setenv_int(es, "daemon_log_redirect", o->log);
    setenv_unsigned(es, "daemon_start_time", (unsigned)time(nullptr));
    setenv_int(es, "daemon_pid", (int)getpid());
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            setenv_connection_entry(es, o->connection_list->array[i], i + 1);
    } else {
        // Without a connection list the single entry in o->ce is exported under number 1. Scripts
        // therefore find remote_1 and proto_1 in both cases, as the list above is numbered from 1
        // too.
        setenv_connection_entry(es, &o->ce, 1);
    }
}

in_addr_t get_ip_addr(const char *ip_string, int msglevel, bool *error)
{
    struct in_addr a;
    if (ip_string && ip_addr_dotted_quad_safe(ip_string) && inet_aton(ip_string, &a))
        return ntohl(a.s_addr);
    msg(msglevel, "RESOLVE: Cannot parse IP address: %s", ip_string ? ip_string : "[NULL]");
    if (error)
        *error = true;
    return 0;
}

// Returns a copy in gc with every from character replaced by to; src stays unchanged. When to is 0
// the copy ends at the first replaced character: "a,b" with ',' turned into 0 gives "a".
const char *string_substitute(const char *src, int from, int to, struct gc_arena *gc)
{
    const size_t n = strlen(src);
    char *ret = (char *)gc_malloc(n + 1, true, gc);
    size_t i = 0;
    for (; i < n; ++i) {
        char c = src[i];
        if (c == from)
            c = (char)to;
        if (!c)
            break;
        ret[i] = c;
    }
    ret[i] = '\0';
    return ret;
}

bool is_persist_option(const struct options *o)
{
    return o->persist_tun || o->persist_key || o->persist_local_ip || o->persist_remote_ip;
}

// A restart counts as stateful when some persist option keeps a resource over it, or when a
// connection list exists.
bool is_stateful_restart(const struct options *o)
{
    return is_persist_option(o) || connection_list_defined(o);
}

bool connection_list_defined(const struct options *o)
{
    return o->connection_list != nullptr;
}

// A dotted quad in host order, without a name lookup or an error test.
static in_addr_t dotted_quad_host_order(const char *s)
{
    struct in_addr a;
    return inet_aton(s, &a) ? ntohl(a.s_addr) : 0;
}

void option_iroute(struct options *o, const char *network_str, const char *netmask_str,
                   int msglevel)
{
    struct iroute *ir;
    ALLOC_OBJ_CLEAR_GC(ir, struct iroute, &o->gc);
    ir->network = dotted_quad_host_order(network_str);
    // The -1 stays in place when no netmask was given. With one, netmask_to_netbits replaces it by
    // the prefix length, for example 24 for 255.255.255.0.
    ir->netbits = -1;
    if (netmask_str) {
        const in_addr_t netmask = dotted_quad_host_order(netmask_str);
        if (!netmask_to_netbits(ir->network, netmask, &ir->netbits)) {
            msg(msglevel, "in --iroute %s %s : Bad network/subnet definition", network_str,
                netmask_str);
            // The record is not linked yet, so a bad definition leaves o->iroutes as it was. Its
            // memory stays in o->gc until the arena is freed.
            return;
        }
    }
    // New entries go to the front, so the list runs from the last --iroute given to the first.
    ir->next = o->iroutes;
    o->iroutes = ir;
}

void rol_check_alloc(struct options *options)
{
    // The list is sized from max_routes at the moment of the first route. A max_routes value that
    // arrives after that does not resize a list that already exists.
    if (!options->routes)
        options->routes = new_route_option_list(options->max_routes, &options->gc);
}

void connection_list_set_no_advance(struct options *o)
{
    if (o->connection_list)
        o->connection_list->no_advance = 1;
}

// ---------------------------------------------------------------------------
// The tokenizer

bool space(unsigned char c)
{
    // The terminating NUL counts as white space. parse_line depends on this: the end of the line
    // closes an unquoted last word just as a blank does, while an open quote is still noticed as
    // an error.
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// STATE_DONE lasts for part of one step: parse_line stores the finished word and returns to
// STATE_INITIAL before it reads another character.
enum parse_state {
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_DONE = 3,
    STATE_READING_SQUOTED_PARM = 4,
};

int parse_line(const char *line, char **p, const int n, const char *file, const int line_num,
               int msglevel, struct gc_arena *gc)
{
    const int no_char = -1;
    int state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_TOKEN_LIMIT];
    int parm_len = 0;
    int ret = 0;
    const char *error_prefix = (msglevel & LOGF_VIRTUAL_ONLY) ? "ERROR: " : "";
    const char *c = line;

    msglevel &= ~LOGF_OPTERR;
    if (n <= 0)
        return 0;

    for (;;) {
        const unsigned char in = (unsigned char)*c;
        int out = no_char;

        // A backslash outside single quotes produces no character yet; it changes how the next one
        // is read. Inside single quotes it is an ordinary character, so '\' is a complete word.
        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED_PARM) {
            backslash = true;
        } else {
            if (state == STATE_INITIAL) {
                if (!space(in)) {
                    // Comment signs count where a word could start, not inside one: "a #b" gives
                    // the word a, while "a#b" is a single word.
                    if (in == ';' || in == '#') // the rest of the line is a comment
                        break;
                    if (!backslash && in == '\"') {
                        state = STATE_READING_QUOTED_PARM;
                    } else if (!backslash && in == '\'') {
                        state = STATE_READING_SQUOTED_PARM;
                    } else {
                        out = in;
                        state = STATE_READING_UNQUOTED_PARM;
                    }
                }
            } else if (state == STATE_READING_UNQUOTED_PARM) {
                if (!backslash && space(in))
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_QUOTED_PARM) {
                // The closing quote ends the word at once, with no blank needed after it: "a"b
                // gives the two words a and b.
                if (!backslash && in == '\"')
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_SQUOTED_PARM) {
                if (in == '\'')
                    state = STATE_DONE;
                else
                    out = in;
            }

            if (state == STATE_DONE) {
                // parm carries no terminator, so the word is copied by length and ended here. An
                // empty pair of quotes reaches this point with parm_len 0 and yields an empty
                // word, which still counts as a parameter.
                char *word = (char *)gc_malloc((size_t)parm_len + 1, false, gc);
                memcpy(word, parm, (size_t)parm_len);
                word[parm_len] = '\0';
                p[ret++] = word;
                state = STATE_INITIAL;
                parm_len = 0;
            }

            if (backslash && out != no_char) {
                // A backslash may precede another backslash, a double quote or white space.
                // Anything else refuses the whole line, as with a Windows path written with single
                // backslashes.
                if (!(out == '\\' || out == '\"' || space((unsigned char)out))) {
                    msg(msglevel,
                        "%sOptions warning: Bad backslash ('\\') usage in %s:%d: remember that "
                        "backslashes are treated as shell-escapes and if you need to pass "
                        "backslash characters as part of a Windows filename, you should use "
                        "double backslashes such as \"c:\\\\corvane\\\\static.key\"",
                        error_prefix, file, line_num);
                    return 0;
                }
            }
            backslash = false;
        }

        if (out != no_char) {
            // parm holds OPTION_TOKEN_LIMIT characters and a word may fill it exactly, because the
            // terminator goes into the allocated copy. One character more is refused; the last
            // stored one is then overwritten so that parm can be printed as a string.
            if (parm_len >= OPTION_TOKEN_LIMIT) {
                parm[OPTION_TOKEN_LIMIT - 1] = '\0';
                msg(msglevel, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s",
                    error_prefix, file, line_num, OPTION_TOKEN_LIMIT, parm);
                return 0;
            }
            parm[parm_len++] = (char)out;
        }

        // After n words the rest of the line is not looked at. The state is STATE_INITIAL here,
        // since ret grows only where a word has just been finished, so the checks below pass.
        if (ret >= n)
            break;
        if (in == '\0')
            break;
        ++c;
    }

    if (state == STATE_READING_QUOTED_PARM) {
        msg(msglevel, "%sOptions error: No closing quotation (\") in %s:%d", error_prefix, file,
            line_num);
        return 0;
    }
    if (state == STATE_READING_SQUOTED_PARM) {
        msg(msglevel, "%sOptions error: No closing single quotation (') in %s:%d", error_prefix,
            file, line_num);
        return 0;
    }
    // This catches a word still open at the end, such as one whose last character is a backslash:
    // the escaped NUL is taken as part of the word instead of ending it.
    if (state != STATE_INITIAL) {
        msg(msglevel, "%sOptions error: Residual parse state (%d) in %s:%d", error_prefix, state,
            file, line_num);
        return 0;
    }
    if (ret < n)
        p[ret] = nullptr;
    return ret;
}

void bypass_doubledash(char **p)
{
    // Lets a configuration file write "--port" as well as "port". The pointer moves and the text
    // is unchanged; a bare "--" is kept, since nothing would remain of it.
    if (strlen(*p) > 2 && !strncmp(*p, "--", 2))
        *p += 2;
}

// ---------------------------------------------------------------------------
// Line sources

// A source of lines: an open file or configuration text held in memory. No
// more of a line is kept than its reader asks for: a line that goes on
// beyond that comes back cut, and the rest is passed over unkept.
struct in_src {
    // A non-null fp selects the file source; text, len and pos are then unused.
    FILE *fp;         // file source, or
    const char *text; // text source with its read position
    size_t len;
    size_t pos;
    int read_error;   // errno of a failed read of the file, 0 while none failed
    bool cut_short;   // the read of the file was given up for an exit
};

// A pending exit ends every read of a file: the process is leaving, and a
// pipe or FIFO may never bring the rest.
static bool exit_pending()
{
    return signal_is_exit(siginfo_static.signal_received);
}

// The next character of the source, or -1 at its end, at a failed read and
// at an exit (both recorded in is).
static int in_src_getc(struct in_src *is)
{
    if (!is->fp) {
        if (is->pos >= is->len)
            return -1;
        const char ch = is->text[is->pos++];
        if (ch == '\0') {
            // A NUL ends the text early. Moving pos to the end makes the following calls report
            // the end too, instead of reading on behind the NUL.
            is->pos = is->len;
            return -1;
        }
        return (unsigned char)ch;
    }
    // Once a failure or an exit is recorded, further calls give -1 without touching the file.
    // Loops such as in_src_skip_rest can therefore run without testing these fields themselves.
    if (is->read_error || is->cut_short)
        return -1;
    while (true) {
        if (exit_pending()) {
            is->cut_short = true;
            return -1;
        }
        // The file is this reader's alone: no lock per character.
        const int ch = getc_unlocked(is->fp);
        if (ch != EOF)
            return ch;
        if (!ferror(is->fp))
            return -1;
        // The handlers do not restart system calls, so any caught signal
        // ends a blocking read; what was read so far stays.
        if (errno == EINTR) {
            // The error mark on the stream has to be cleared, or a later end of file would look
            // like a failed read in the ferror test. The loop then checks for an exit before it
            // reads again.
            clearerr(is->fp);
            continue;
        }
        // read_error uses 0 for "no failure", so a failed read that left errno at 0 is recorded as
        // EIO.
        is->read_error = errno ? errno : EIO;
        return -1;
    }
}

// Reads one line without its line end into out, at most max characters:
// a longer line comes back with those and *cut set, as soon as the next
// character shows it goes on; the rest is for in_src_skip_rest. False at the
// end of the source, and at a failed read or an exit, whose part line is
// dropped: it may be a directive cut in two.
static bool in_src_get_line(struct in_src *is, std::string &out, size_t max, bool *had_newline,
                            bool *cut)
{
    // out is reused by the callers for one line after another, so it is emptied here along with
    // both flags. An empty line is a success with out empty; the return value, not the length,
    // tells it from the end of the source.
    out.clear();
    *had_newline = false;
    *cut = false;
    bool any = false;
    int ch;
    while ((ch = in_src_getc(is)) >= 0) {
        any = true;
        if (ch == '\n') {
            *had_newline = true;
            return true;
        }
        // The character that proves the line too long has been read and is dropped. With max 3,
        // "abc" and its line end fit, while "abcd" returns "abc" with cut set. That character is
        // not a line end, so in_src_skip_rest can continue from here.
        if (out.size() >= max) {
            *cut = true;
            return true;
        }
        out.push_back((char)ch);
    }
    // A last line without a line end is still delivered, with had_newline false. The next call
    // reads nothing, finds any false and reports the end.
    return any && !is->read_error && !is->cut_short;
}

// Passes over the rest of a cut line, its line end included.
static void in_src_skip_rest(struct in_src *is)
{
    int ch;
    while ((ch = in_src_getc(is)) >= 0 && ch != '\n') {
    }
}

// A line of a configuration source longer than a line buffer holds is an error of
// its own: it is never split into pieces that would run as separate directives.
static void log_line_too_long(const char *file, int line_num, int msglevel)
{
    msg(msglevel, "In %s:%d: Line is too long (%d chars max)", file, line_num,
        OPTION_LINE_LIMIT - 1);
}

static bool line_too_long(const std::string &line, const char *file, int line_num, int msglevel)
{
    if (line.size() < (size_t)OPTION_LINE_LIMIT)
        return false;
    log_line_too_long(file, line_num, msglevel);
    return true;
}

// Reads the text of an inline block up to its closing tag. Returns NULL (after a
// message) when the text exceeds INLINE_TEXT_LIMIT; the block is still consumed.
// No line is kept beyond the room left, so a block never holds more than the
// limit, whatever its lines.
static char *read_inline_file(struct in_src *is, const char *close_tag, const char *file,
                              int line_num, int msglevel, struct gc_arena *gc)
{
    std::string text;
    std::string line;
    bool nl = false;
    bool cut = false;
    bool overflow = false;
    const size_t tag_len = strlen(close_tag);
    while (true) {
        // Past the limit only the closing tag still matters.
        const size_t room = overflow ? 0 : (size_t)INLINE_TEXT_LIMIT - text.size();
        if (!in_src_get_line(is, line, std::max(room, tag_len), &nl, &cut))
            break;
        // The rest is skipped before the tag is compared, so the source stands at the start of a
        // line whichever way the loop goes on. After a closing tag the caller continues with the
        // line behind it.
        if (cut)
            in_src_skip_rest(is);
        // Just the first tag_len characters are compared: text behind the closing tag on its line
        // is ignored, but a blank in front of it makes the line part of the block.
        if (!strncmp(line.c_str(), close_tag, tag_len))
            break;
        if (overflow)
            continue;
        // The line end counts towards the limit. With 3 bytes of room, "abc" fits as a last line
        // without a line end, but not with one.
        if (cut || text.size() + line.size() + (nl ? 1 : 0) > (size_t)INLINE_TEXT_LIMIT) {
            overflow = true;
            // Told at once: at the command line's level this ends the
            // program, without reading the rest of the block.
            msg(msglevel, "In %s:%d: Inline block %s is too large (%d bytes max)", file, line_num,
                close_tag, INLINE_TEXT_LIMIT);
            continue;
        }
        text += line;
        if (nl)
            text.push_back('\n');
    }
    // A block the file failed to bring whole is not taken for a shorter one.
    if (is->read_error || is->cut_short || overflow)
        return nullptr;
    char *ret = (char *)gc_malloc(text.size() + 1, false, gc);
    memcpy(ret, text.data(), text.size());
    ret[text.size()] = '\0';
    return ret;
}

// Turns a lone "<name>" into {name, "[[INLINE]]", text}. Returns 1 when it did, 0
// when the line is no block opener, -1 when the block was refused.
static int check_inline_file(struct in_src *is, char **p, const char *file, int line_num,
                             int msglevel, struct gc_arena *gc)
{
    if (!p[0] || p[1])
        return 0;
    const size_t len = strlen(p[0]);
    if (len < 3 || p[0][0] != '<' || p[0][len - 1] != '>')
        return 0;
    std::string name(p[0] + 1, len - 2);
    std::string close_tag = "</" + name + ">";
    p[0] = string_alloc(name.c_str(), gc);
    // The tag is a constant string with its const cast away, so a handler must not write through
    // p[1].
    p[1] = (char *)INLINE_FILE_TAG;
    p[2] = read_inline_file(is, close_tag.c_str(), file, line_num, msglevel, gc);
    p[3] = nullptr;
    return p[2] ? 1 : -1;
}

// Applies every line of a source.
static void read_lines(struct options *options, struct in_src *is, const char *label,
                       const char *file_for_add, int level, int msglevel,
                       unsigned permission_mask, unsigned *option_types_found,
                       struct env_set *es)
{
    std::string line;
    bool nl = false;
    bool cut = false;
    int line_num = 0;
    while (in_src_get_line(is, line, OPTION_LINE_LIMIT - 1, &nl, &cut)) {
        char *p[OPTION_PARM_LIMIT + 1];
        ++line_num;
        if (cut) {
            // Refused before the rest is read: at the command line's level
            // this ends the program, whatever the length of the line.
            log_line_too_long(label, line_num, msglevel);
            in_src_skip_rest(is);
            continue;
        }
        memset(p, 0, sizeof(p));
        if (parse_line(line.c_str(), p, OPTION_PARM_LIMIT, label, line_num, msglevel,
                       &options->gc)) {
            // The dashes are removed before the inline check and the lookup, as rows are found by
            // the bare directive name.
            bypass_doubledash(p);
            // A refused block has been read up to its closing tag, so going on with the next line
            // does not run the block's content as directives.
            if (check_inline_file(is, p, label, line_num, msglevel, &options->gc) < 0)
                continue;
            add_option(options, p, file_for_add, line_num, level, msglevel, permission_mask,
                       option_types_found, es);
        }
    }
}

// Opens a file of a server's client without waiting on it; it is read only
// when it is a regular file. "stdin" is standard input, under the same rule.
static int open_config_regular(const char *file, FILE **fp)
{
    if (!strcmp(file, "stdin")) {
        struct stat st;
        if (fstat(STDIN_FILENO, &st) != 0)
            return errno;
        *fp = stdin;
        return S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : FILE_NOT_REGULAR;
    }
    int fd = -1;
    const int err = open_regular_file(file, &fd);
    if (err)
        return err;
    if (!(*fp = fdopen(fd, "r"))) {
        // close may change errno, so the reason fdopen failed is saved first. The descriptor is
        // still ours to close, since no stream took it over.
        const int e = errno;
        close(fd);
        return e;
    }
    return 0;
}

// Applies the lines of an open file (closed here unless it is standard
// input); the result is read_config_file's.
static int read_config_fp(struct options *options, FILE *fp, const char *file, int level,
                          const char *top_file, const int top_line, const int msglevel,
                          const unsigned permission_mask, unsigned *option_types_found,
                          struct env_set *es)
{
    // Directives read before a failure or an exit have been applied and stay applied; the return
    // value tells the caller that the rest did not follow.
    struct in_src is = {fp, nullptr, 0, 0, 0, false};
    read_lines(options, &is, file, file, level, msglevel, permission_mask, option_types_found,
               es);
    if (fp != stdin)
        fclose(fp);
    if (is.read_error) {
        // fclose and the handlers may have changed errno since the read failed, so the recorded
        // value is put back before a message that reports it.
        errno = is.read_error;
        msg(msglevel | LOGF_ERRNO, "In %s:%d: Error reading configuration file: %s", top_file,
            top_line, file);
        return is.read_error;
    }
    if (is.cut_short) {
        // An exit is not an error in the file, so no message is written. The mark in the options
        // and the EINTR result tell the callers that the configuration is incomplete.
        options->config_cut_short = true;
        return EINTR;
    }
    return 0;
}

// Opens and applies one file, returning 0 or an error number. level is the depth of the caller; it
// is raised here and handed down through add_option to the handlers, so a directive that includes
// another file can pass it back in. top_file and top_line name the place that asked for this file
// and appear in the messages about opening and reading it.
int read_config_file(struct options *options, const char *file, int level, const char *top_file,
                     const int top_line, const int msglevel, const unsigned permission_mask,
                     unsigned *option_types_found, struct env_set *es)
{
    ++level;
    if (level > MAX_RECURSIVE_LEVELS) {
        msg(msglevel,
            "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s "
            "-- probably you have a configuration file that tries to include itself.",
            top_file, top_line, file);
        return 0;
    }
    // Leaving: the open of a FIFO would wait for its writer.
    if (exit_pending()) {
        options->config_cut_short = true;
        return EINTR;
    }
    // fp keeps stdin when the name is "stdin" and the regular file rule is off; both branches
    // below are then passed over and err stays 0.
    FILE *fp = stdin;
    int err = 0;
    if (options->config_regular_only) {
        err = open_config_regular(file, &fp);
        // The server refuses the client for it, in its own line.
        if (err == EISDIR || err == FILE_NOT_REGULAR) {
            // The first refused file is kept with the place that named it. The names are copied
            // into options->gc because the record is read after the sources are done.
            if (!options->config_refused.file)
                options->config_refused = {string_alloc(file, &options->gc),
                                           string_alloc(top_file, &options->gc), top_line, err};
            return err;
        }
    } else if (strcmp(file, "stdin")) {
        // A caught signal ends an open that waits for a FIFO's writer; only
        // an exit gives the file up.
        while (!(fp = fopen(file, "r")) && errno == EINTR) {
            if (exit_pending()) {
                options->config_cut_short = true;
                return EINTR;
            }
        }
        // A failed fopen must not end up as 0, which would send a null stream on to the reader, so
        // a missing errno becomes EIO.
        err = fp ? 0 : errno ? errno : EIO;
    }
    if (err) {
        msg(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, file);
        return err;
    }
    return read_config_fp(options, fp, file, level, top_file, top_line, msglevel,
                          permission_mask, option_types_found, es);
}

// Reads directives from memory through the same path as a file, inline blocks included. config
// must stay valid during the call, as the source points into it. prefix appears in the messages of
// the tokenizer; add_option receives no file name and uses its own label.
void read_config_string(const char *prefix, struct options *options, const char *config,
                        const int msglevel, const unsigned permission_mask,
                        unsigned *option_types_found, struct env_set *es)
{
    struct in_src is = {nullptr, config, strlen(config), 0, 0, false};
    read_lines(options, &is, prefix, nullptr, 0, msglevel, permission_mask, option_types_found,
               es);
}

void options_string_import(struct options *options, const char *config, const int msglevel,
                           const unsigned permission_mask, unsigned *option_types_found,
                           struct env_set *es)
{
    read_config_string("[CONFIG-STRING]", options, config, msglevel, permission_mask,
                       option_types_found, es);
}

// A server's client sources are read inside its event loop: while one is,
// a file it names is read only when it is a regular file, and the first
// refused is kept. The rule as it was before comes back with leave.
static int client_sources_enter(struct options *o)
{
    const int was = o->config_regular_only;
    o->config_regular_only = true;
    // The record is cleared so that err is 0 unless a file is refused during this import. Every
    // enter needs a leave with the value returned here, or the regular file rule would stay on for
    // later reads.
    o->config_refused = {};
    return was;
}

static int client_sources_leave(struct options *o, int was)
{
    o->config_regular_only = was;
    return o->config_refused.err;
}

int options_server_import(struct options *o, const char *filename, int msglevel,
                          unsigned permission_mask, unsigned *option_types_found,
                          struct env_set *es)
{
    // Opened before it is announced: a client without a file of its own
    // is no import.
    FILE *fp = nullptr;
    // The client's own file is opened directly, so a refusal of it returns here and is not put
    // into config_refused. That record is for files which the client's directives name in turn.
    const int err = open_config_regular(filename, &fp);
    if (err)
        return err;
    msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: reading client specific options from: %s", filename);
    const int was = client_sources_enter(o);
    const int ret = read_config_fp(o, fp, filename, 1, filename, 0, msglevel, permission_mask,
                                   option_types_found, es);
    const int refused = client_sources_leave(o, was);
    // A failure to read the client's file itself comes first. Otherwise the result is the first
    // refused file named inside it, or 0 when there was none.
    return ret ? ret : refused;
}

int options_server_import_text(struct options *o, const char *text, int msglevel,
                               unsigned permission_mask, unsigned *option_types_found,
                               struct env_set *es)
{
    const int was = client_sources_enter(o);
    options_string_import(o, text, msglevel, permission_mask, option_types_found, es);
    return client_sources_leave(o, was);
}

// Turns the command line into directives: a word with "--" starts one and the words up to the next
// such word are its parameters. For --remote host 1194 --verb 3 the first call gets {"remote",
// "host", "1194"} and the second {"verb", "3"}. The words are not copied, so p points into argv.
void parse_argv(struct options *options, const int argc, char **argv, const int msglevel,
                const unsigned permission_mask, unsigned *option_types_found, struct env_set *es)
{
    if (argc <= 1)
        usage();

    // A single argument without dashes is taken as the name of a configuration file, the same as
    // --config with that name.
    if (argc == 2 && strncmp(argv[1], "--", 2)) {
        char *p[OPTION_PARM_LIMIT + 1];
        memset(p, 0, sizeof(p));
        p[0] = (char *)"config";
        p[1] = argv[1];
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        return;
    }

    for (int i = 1; i < argc; ++i) {
        char *p[OPTION_PARM_LIMIT + 1];
        memset(p, 0, sizeof(p));
        p[0] = argv[i];
        if (strncmp(p[0], "--", 2))
            msg(msglevel,
                "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading "
                "'--'",
                p[0]);
        else
            p[0] += 2;
        int j;
        // At most OPTION_PARM_LIMIT - 1 parameters are collected, which keeps p null-terminated.
        // At the end of argv the loop runs on to the limit without storing anything; the resulting
        // j is larger than the number of words, but i then simply ends up past argc.
        for (j = 1; j < OPTION_PARM_LIMIT; ++j) {
            if (i + j < argc) {
                char *arg = argv[i + j];
                if (!strncmp(arg, "--", 2))
                    break;
                p[j] = arg;
            }
        }
        add_option(options, p, nullptr, 0, 0, msglevel, permission_mask, option_types_found, es);
        // Skips the parameters just used; the loop's own ++i adds the last step. In the example
        // above, i = 1 and j = 3 give 3, then 4, where --verb stands.
        i += j - 1;
    }
}

int apply_push_options(struct options *options, struct buffer *buf, unsigned permission_mask,
                       unsigned *option_types_found, struct env_set *es)
{
    const char *file = "[PUSH-OPTIONS]";
    const int msglevel = (int)LOGF_PUSH_ERROR;
    int item_num = 0;
    std::string item;

    // The text is cut at commas, with no way to escape one, which is why push_option_ex refuses
    // options that contain a comma. "route-delay 5,ping 10" gives items 1 and 2. A zero byte ends
    // the list even if the buffer holds more.
    while (BLEN(buf) > 0) {
        item.clear();
        int ch;
        while ((ch = buf_read_u8(buf)) > 0 && ch != ',')
            item.push_back((char)ch);
        // Items are counted before any check, so the number in a message matches the position in
        // the received list even when earlier items were skipped.
        ++item_num;
        if (line_too_long(item, file, item_num, msglevel))
            continue;
        char *p[OPTION_PARM_LIMIT + 1];
        memset(p, 0, sizeof(p));
        if (parse_line(item.c_str(), p, OPTION_PARM_LIMIT, file, item_num, msglevel,
                       &options->gc))
            add_option(options, p, file, item_num, 0, msglevel, permission_mask,
                       option_types_found, es);
        if (ch == 0)
            break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The directive frame

bool verify_permission(const char *name, const unsigned type, const unsigned allowed,
                       unsigned *found, const int msglevel)
{
    // One shared bit is enough to allow the directive, but the whole type is added to found. With
    // type 6 and allowed 2 the directive passes and found gains both bits. A refused directive
    // leaves found unchanged.
    if (!(type & allowed)) {
        msg(msglevel, "option '%s' cannot be used in this context", name);
        return false;
    }
    if (found)
        *found |= type;
    return true;
}

// max counts the directive name as well, so a directive with one parameter passes 2 and the
// message says "at most 1 parameter". An empty p returns false without a message. The count relies
// on p having OPTION_PARM_LIMIT + 1 slots, as the arrays built in this module do.
bool no_more_than_n_args(const int msglevel, char *p[], const int max, const unsigned flags)
{
    int len = 0;
    while (len <= OPTION_PARM_LIMIT && p[len])
        ++len;
    if (!len)
        return false;
    if (len <= max)
        return true;
    msg(msglevel, "the --%s directive should have at most %d parameter%s.%s", p[0], max - 1,
        max >= 3 ? "s" : "",
        (flags & MAXARGS_QUOTE_HINT) ? "  To pass a list of arguments as one of the parameters, "
                                       "try enclosing them in double quotes (\"\")."
                                     : "");
    return false;
}

int msglevel_forward_compatible(struct options *options, const int msglevel)
{
    // With forward_compatible set, an unknown directive becomes a warning, so a configuration
    // written for a newer release can still be read. add_option uses this level for its final
    // message and keeps the caller's level for a refused permission.
    return options->forward_compatible ? (int)LOGF_WARN : msglevel;
}

void warn_multiple_script(const char *script, const char *type)
{
    if (script)
        msg(LOGF_WARN,
            "Multiple --%s scripts defined.  The previously configured script is overridden.",
            type);
}

static bool row_matches(const struct option_row *row, char **p)
{
    // Too few parameters make the row not match instead of raising an error. A later row with the
    // same name and a smaller required count can then take the directive; if none does, add_option
    // reports it together with unknown names.
    if (strcmp(row->name, p[0]))
        return false;
    for (int i = 1; i <= row->required; ++i)
        if (!p[i])
            return false;
    return true;
}

void add_option(struct options *options, char *p[], const char *file, int line, const int level,
                const int msglevel, const unsigned permission_mask, unsigned *option_types_found,
                struct env_set *es)
{
    // This arena is scratch space for one directive and is freed as soon as the handler returns. A
    // handler must put whatever the options keep into options->gc.
    struct gc_arena gc = gc_new();
    const int msglevel_fc = msglevel_forward_compatible(options, msglevel);

    if (!file) {
        file = "[CMD-LINE]";
        line = 1;
    }
    // The pulled mark is derived from the permission mask, so handlers can tell a directive
    // received from the server from a local one without another parameter.
    struct option_call call = {options,   p,  file, line, level, msglevel, permission_mask,
                               option_types_found, es, (permission_mask & PERMIT_PULLED) != 0,
                               &gc};

    // The tables are searched in order and the first matching row ends the search, even when its
    // permission is refused. Among rows of one name, the one that requires more parameters must
    // therefore stand first, or it would never be reached.
    for (const struct option_table *t = option_tables; t->rows; ++t) {
        for (size_t i = 0; i < t->n; ++i) {
            const struct option_row *row = &t->rows[i];
            if (!row_matches(row, p))
                continue;
            // Type 0 marks a row that is valid in every context. It skips the permission check and
            // adds nothing to option_types_found.
            if (row->type == 0 ||
                verify_permission(p[0], row->type, permission_mask, option_types_found, msglevel))
                row->handler(&call);
            gc_free(&gc);
            return;
        }
    }
    msg(msglevel_fc, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", file, line,
        p[0], OPTIONS_VERSION_TEXT);
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Connection profiles and post-processing

struct connection_list *alloc_connection_list_if_undef(struct options *options)
{
    if (!options->connection_list)
        ALLOC_OBJ_CLEAR_GC(options->connection_list, struct connection_list, &options->gc);
    return options->connection_list;
}

// Adds a cleared entry to the list and returns it for the caller to fill in, or null after a
// message when the list is full. The list holds pointers, so an entry stays where it is when
// others are added.
struct connection_entry *alloc_connection_entry(struct options *options, const int msglevel)
{
    struct connection_list *l = alloc_connection_list_if_undef(options);
    if (l->len >= CONNECTION_LIST_LIMIT) {
        msg(msglevel, "Maximum number of 'connection' options (%d) exceeded",
            CONNECTION_LIST_LIMIT);
        return nullptr;
    }
    struct connection_entry *e;
    ALLOC_OBJ_CLEAR_GC(e, struct connection_entry, &options->gc);
    l->array[l->len++] = e;
    return e;
}

struct remote_list *alloc_remote_list_if_undef(struct options *options)
{
    if (!options->remote_list)
        ALLOC_OBJ_CLEAR_GC(options->remote_list, struct remote_list, &options->gc);
    return options->remote_list;
}

// The entry comes back zeroed, and connection_entry_load_re reads 0 as a given port and protocol.
// Whoever fills it has to store a negative remote_port or proto to mean "not given".
struct remote_entry *alloc_remote_entry(struct options *options, const int msglevel)
{
    struct remote_list *l = alloc_remote_list_if_undef(options);
    if (l->len >= REMOTE_LIST_LIMIT) {
        msg(msglevel, "Maximum number of 'remote' options (%d) exceeded", REMOTE_LIST_LIMIT);
        return nullptr;
    }
    struct remote_entry *e;
    ALLOC_OBJ_CLEAR_GC(e, struct remote_entry, &options->gc);
    l->array[l->len++] = e;
    return e;
}

// Lays a remote over a connection entry: what the remote leaves out keeps the value already in ce.
// A remote with a host alone thus takes its port and protocol from the general settings. The host
// string is shared, not copied.
void connection_entry_load_re(struct connection_entry *ce, const struct remote_entry *re)
{
    if (re->remote)
        ce->remote = re->remote;
    if (re->remote_port >= 0)
        ce->remote_port = re->remote_port;
    if (re->proto >= 0)
        ce->proto = re->proto;
}

void http_proxy_warn(const char *name)
{
    msg(LOGF_WARN, "Note: option %s ignored because no TCP-based connection profiles are defined",
        name);
}

struct http_proxy_options *parse_http_proxy_fallback(struct options *o, const char *server,
                                                     const char *port, const char *flags,
                                                     const int msglevel)
{
    struct gc_arena gc = gc_new();
    // The parsed result lives in the local arena and is copied into the store below before that
    // arena goes. All refusals come before the store is touched, so a bad value leaves an earlier
    // fallback in place.
    struct http_proxy_options *ho = parse_http_proxy_override(server, port, flags, msglevel, &gc);
    if (!ho) {
        gc_free(&gc);
        return nullptr;
    }
    // A cut name would be another host: refuse what the store cannot hold.
    if (strlen(ho->server) >= sizeof(o->hpo_store->server)) {
        msg(msglevel, "Bad http-proxy server name (longer than %d chars): %s",
            (int)sizeof(o->hpo_store->server) - 1, ho->server);
        gc_free(&gc);
        return nullptr;
    }
    if (!o->hpo_store)
        ALLOC_OBJ_CLEAR_GC(o->hpo_store, struct hpo_store, &o->gc);
    // The struct copy brings along a server pointer into the local arena, so it is redirected to
    // the store's own buffer. The version and agent strings are constants and can be shared. One
    // store serves every call: a pointer returned earlier shows the new values after the next one.
    o->hpo_store->hpo = *ho;
    o->hpo_store->hpo.server = nullptr;
    strncpy(o->hpo_store->server, ho->server, sizeof(o->hpo_store->server) - 1);
    o->hpo_store->server[sizeof(o->hpo_store->server) - 1] = '\0';
    o->hpo_store->hpo.server = o->hpo_store->server;
    gc_free(&gc);
    return &o->hpo_store->hpo;
}

// Any of the three TCP forms.
static bool proto_is_tcp(int proto)
{
    return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv4;
}

static void options_postprocess_mutate_invariant(struct options *options)
{
    const int dev = dev_type_enum(options->dev, options->dev_type);
    // When mssfix was asked for without a value, it follows the fragment size.
    if (options->mssfix_default && options->fragment)
        options->mssfix = options->fragment;
    if (options->inetd == INETD_MODE_NOWAIT)
        options->ifconfig_noexec = 1;
    // With neither MTU given, the tunnel MTU becomes the one that counts, at its value from
    // init_options. A user's link_mtu alone is left to govern instead.
    if (!options->tun_mtu_defined && !options->link_mtu_defined)
        options->tun_mtu_defined = 1;
    if (dev == DEV_TYPE_TAP && !options->tun_mtu_extra_defined) {
        options->tun_mtu_extra_defined = 1;
        options->tun_mtu_extra = 32;
    }
}

static void options_postprocess_mutate_ce(struct options *o, struct connection_entry *ce)
{
    const bool is_server =
        o->server_defined || o->server_bridge_defined || o->server_bridge_proxy_dhcp;
    // Plain TCP is turned into the server or client form first, because the binding rules below
    // test for the client form. Taken with --client and no local settings, plain TCP becomes
    // TCPv4_CLIENT, then bind_local goes to 0 and the default local port 1194 to 0.
    if (is_server && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_SERVER;
    if (o->client && ce->proto == PROTO_TCPv4)
        ce->proto = PROTO_TCPv4_CLIENT;
    if (ce->proto == PROTO_TCPv4_CLIENT && !ce->local && !ce->local_port_defined &&
        !ce->bind_defined)
        ce->bind_local = 0;
    // A UDP entry that goes through a SOCKS proxy also gives up its default local binding, unless
    // the user chose an address, a port or a binding.
    if (ce->proto == PROTO_UDPv4 && ce->socks_proxy_server && !ce->local &&
        !ce->local_port_defined && !ce->bind_defined)
        ce->bind_local = 0;
    if (!ce->bind_local)
        ce->local_port = 0;
    // A mismatch with the forced protocol disables the entry but keeps it in the list, so the
    // positions of the others do not move. The comparison is TCP against not TCP; the three TCP
    // forms count as the same.
    if (o->proto_force >= 0 && proto_is_tcp(o->proto_force) != proto_is_tcp(ce->proto))
        ce->flags |= CONN_FLAG_DISABLED;
}

static bool proto_is_tcp_client(int proto)
{
    return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv4;
}

static void options_postprocess_http_proxy_override(struct options *o)
{
    struct connection_list *l = o->connection_list;
    bool changed = false;
    // The caller makes sure that a list exists. The proxy is put on each TCP client entry, and all
    // of them share the one http_proxy_options record.
    for (int i = 0; i < l->len; ++i) {
        if (proto_is_tcp_client(l->array[i]->proto)) {
            l->array[i]->http_proxy_options = o->http_proxy_override;
            changed = true;
        }
    }
    if (changed) {
        // Once some TCP entry can use the proxy, the UDP entries are switched off, since they
        // would go around it. With no TCP entry nothing is disabled; the option is ignored with a
        // note and the UDP entries keep working.
        for (int i = 0; i < l->len; ++i)
            if (l->array[i]->proto == PROTO_UDPv4)
                l->array[i]->flags |= CONN_FLAG_DISABLED;
    } else {
        http_proxy_warn("http-proxy-override");
    }
}

// Appends one extra entry modelled on the first TCP client entry and marked as the proxy fallback.
// Its proxy pointer is cleared, so it has no proxy until one is supplied later. It runs after
// options_postprocess_mutate_ce, so the copy already carries the final protocol and port settings.
static void options_postprocess_http_proxy_fallback(struct options *o)
{
    struct connection_list *l = o->connection_list;
    const struct connection_entry *found = nullptr;
    if (l)
        for (int i = 0; i < l->len && !found; ++i)
            if (proto_is_tcp_client(l->array[i]->proto))
                found = l->array[i];
    if (!found) {
        http_proxy_warn("http-proxy-fallback");
        return;
    }
    // A full list means no fallback entry, quietly. The test also guarantees that
    // alloc_connection_entry returns an entry below.
    if (l->len >= CONNECTION_LIST_LIMIT)
        return;
    const struct connection_entry copy = *found;
    struct connection_entry *e = alloc_connection_entry(o, LOGF_OPTION_ERROR);
    *e = copy;
    e->flags |= CONN_FLAG_PROXY_FALLBACK;
    e->http_proxy_options = nullptr;
    e->ce_http_proxy_fallback_timestamp = 0;
}

void options_postprocess_mutate(struct options *o)
{
    // The shorthand directives first: what they set is read by everything below.
    helper_client_server(o);
    helper_keepalive(o);
    helper_tcp_nodelay(o);
    options_postprocess_mutate_invariant(o);

    // Explicit connection entries take precedence: when they exist, the remote list is not turned
    // into entries.
    if (o->remote_list && !o->connection_list) {
        // A single remote goes straight into o->ce and no list is made, which
        // connection_list_defined and is_stateful_restart can see. force_connection_list asks for
        // a list even then.
        if (o->remote_list->len <= 1 && !o->force_connection_list) {
            if (o->remote_list->len == 1)
                connection_entry_load_re(&o->ce, o->remote_list->array[0]);
        } else {
            for (int i = 0; i < o->remote_list->len; ++i) {
                // Every remote starts from a fresh copy of the general settings. With two remotes,
                // a port given for the first does not carry over to the second.
                struct connection_entry ce = o->ce;
                connection_entry_load_re(&ce, o->remote_list->array[i]);
                struct connection_entry *e = alloc_connection_entry(o, LOGF_OPTION_ERROR);
                ASSERT(e);
                *e = ce;
            }
        }
    }

    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            options_postprocess_mutate_ce(o, o->connection_list->array[i]);
        if (o->http_proxy_override)
            options_postprocess_http_proxy_override(o);
        else if (o->http_proxy_fallback)
            options_postprocess_http_proxy_fallback(o);
    } else {
        options_postprocess_mutate_ce(o, &o->ce);
    }

    // Saved last, so the state that pre_pull_restore brings back includes what the shorthand
    // directives and the steps above have set.
    pre_pull_save(o);
}

void options_postprocess_verify(const struct options *o)
{
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            options_postprocess_verify_ce(o, o->connection_list->array[i]);
    } else {
        options_postprocess_verify_ce(o, &o->ce);
    }
}

void options_postprocess(struct options *options)
{
    // The changes come before the checks: verification then sees the entries made from the remotes
    // and the protocols in their final form.
    options_postprocess_mutate(options);
    options_postprocess_verify(options);
}

// Records what a server's pushed options may change, so that a new connection can start from the
// local settings again. Without pull there is no snapshot, and pre_pull_restore leaves these
// settings as they are.
void pre_pull_save(struct options *o)
{
    if (!o->pull)
        return;
    ALLOC_OBJ_CLEAR_GC(o->pre_pull, struct options_pre_pull, &o->gc);
    o->pre_pull->tuntap_options = o->tuntap_options;
    o->pre_pull->tuntap_options_defined = 1;
    o->pre_pull->foreign_option_index = o->foreign_option_index;
    if (o->routes) {
        // The route list is cloned because o->routes is later extended in place; sharing it would
        // let pulled routes leak into the snapshot.
        o->pre_pull->routes = clone_route_option_list(o->routes, &o->gc);
        o->pre_pull->routes_defined = 1;
    }
}

void pre_pull_restore(struct options *o)
{
    // The snapshot is read but not used up, so it can be restored before every new connection.
    const struct options_pre_pull *pp = o->pre_pull;
    if (pp) {
        memset(&o->tuntap_options, 0, sizeof(o->tuntap_options));
        if (pp->tuntap_options_defined)
            o->tuntap_options = pp->tuntap_options;
        if (pp->routes_defined) {
            rol_check_alloc(o);
            // Copied into the working list rather than pointed to, for the same reason: routes
            // added afterwards must not reach the saved list. If no routes were saved, the working
            // list is dropped.
            copy_route_option_list(o->routes, pp->routes);
        } else {
            o->routes = nullptr;
        }
        // Resetting the index makes the next pulled options take the same foreign_option numbers
        // again instead of counting on over reconnects.
        o->foreign_option_index = pp->foreign_option_index;
    }
    // This is reset even without a snapshot, so a half-received series of push messages does not
    // carry over.
    o->push_continuation = 0;
}

// ---------------------------------------------------------------------------
// The options compatibility string

char *options_string_ex(const struct options *o, int link_mtu, int tun_mtu,
                        const char *ifconfig_text, bool remote, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(OPTIONS_STRING_LIMIT, gc);

    // The version has to stay the first two characters: options_string_version and
    // options_cmp_equal_safe read it from there.
    buf_printf(&out, "V4");
    buf_printf(&out, ",dev-type %s", dev_type_string(o->dev, o->dev_type));
    buf_printf(&out, ",link-mtu %d", link_mtu);
    buf_printf(&out, ",tun-mtu %d", tun_mtu);
    buf_printf(&out, ",proto %s", proto2ascii(proto_remote(o->ce.proto, remote), true));
    if (o->tun_ipv6)
        buf_printf(&out, ",tun-ipv6");
    // Addresses are compared for a point-to-point setup that does not pull. With pull they come
    // from the server, so a local text would say nothing about a mismatch.
    if (o->mode == RUN_MODE_P2P && !o->pull && ifconfig_text && ifconfig_text[0])
        buf_printf(&out, ",ifconfig %s", ifconfig_text);
    if (o->lzo & COMP_FRAMING)
        buf_printf(&out, ",comp-lzo");
    if (o->fragment)
        buf_printf(&out, ",mtu-dynamic");
    {
        const char *kd = keydirection2ascii(o->key_direction, remote);
        if (kd)
            buf_printf(&out, ",keydir %s", kd);
    }
    const bool secret = o->shared_secret_file != nullptr;
    const bool tls = o->tls_server || o->tls_client;
    if (secret || tls) {
        // Static key, TLS server and TLS client exclude each other; the role items below assume
        // that at most one of them is set.
        ASSERT((secret ? 1 : 0) + (o->tls_server ? 1 : 0) + (o->tls_client ? 1 : 0) <= 1);
        struct key_type kt;
        // Cipher, digest and key size are printed from the resolved key type, not from the option
        // text, so the peers compare what is really in use.
        init_key_type(&kt, o->ciphername, o->ciphername_defined, o->authname, o->authname_defined,
                      o->keysize, true, false);
        const char *cipher = kt_cipher_name(&kt);
        const char *digest = kt_digest_name(&kt);
        const int bits = kt_key_size(&kt);
        buf_printf(&out, ",cipher %s", cipher);
        buf_printf(&out, ",auth %s", digest);
        buf_printf(&out, ",keysize %d", bits);
        if (secret)
            buf_printf(&out, ",secret");
        if (!o->replay)
            buf_printf(&out, ",no-replay");
        if (!o->use_iv)
            buf_printf(&out, ",no-iv");
    }
    if (tls) {
        if (o->tls_auth_file)
            buf_printf(&out, ",tls-auth");
        if (o->key_method > 1)
            buf_printf(&out, ",key-method %d", o->key_method);
        // The remote form names the role the peer must have.
        const bool client = o->tls_client;
        if (remote)
            buf_printf(&out, client ? ",tls-server" : ",tls-client");
        else
            buf_printf(&out, client ? ",tls-client" : ",tls-server");
    }
    return BSTR(&out);
}

char *options_string(const struct options *o, const struct frame *frame, struct tuntap *tt,
                     bool remote, struct gc_arena *gc)
{
    struct tuntap *own = nullptr;
    // A caller without a tunnel gets a temporary one, made just to format the addresses. It is
    // released below; own stays null when the caller passed its own, and free then does nothing.
    if (!tt)
        tt = own = init_tun(o->dev, o->dev_type, o->topology, o->ifconfig_local,
                            o->ifconfig_remote_netmask, 0, 0, false, nullptr);
    const char *ifconfig = nullptr;
    if (o->mode == RUN_MODE_P2P && !o->pull)
        ifconfig = ifconfig_options_string(tt, remote, o->ifconfig_nowarn, gc);
    // The tunnel MTU is derived from the frame: a link_mtu of 1542 with an extra_frame of 42 is
    // written as tun-mtu 1500.
    char *ret = options_string_ex(o, frame->link_mtu, frame->link_mtu - frame->extra_frame,
                                  ifconfig, remote, gc);
    free(own);
    return ret;
}

const char *options_string_version(const char *s, struct gc_arena *gc)
{
    // Two characters and the terminator fit into the four bytes. strncpy fills up with zeros when
    // s is shorter.
    struct buffer out = alloc_buf_gc(4, gc);
    strncpy((char *)BPTR(&out), s, 2);
    ((char *)BPTR(&out))[2] = '\0';
    return (const char *)BPTR(&out);
}

// Reads the next item of text at *pos, split at delim, into a line of 256 bytes.
static bool next_item(const char *text, size_t *pos, int delim, char *line)
{
    const size_t len = strlen(text);
    // The position behind the end marks the text as used up. At pos equal to len one more, empty,
    // item is returned, so "a," gives "a" and then "", and an empty text gives one empty item.
    if (*pos > len)
        return false;
    size_t n = 0;
    while (*pos < len && text[*pos] != delim) {
        // Characters beyond the line size are dropped but still passed over, so a long item comes
        // back cut and the next one starts at its proper place.
        if (n < (size_t)OPTION_LINE_LIMIT - 1)
            line[n++] = text[*pos];
        ++*pos;
    }
    line[n] = '\0';
    ++*pos; // past the delimiter or the end
    return true;
}

static const char *options_warning_extract_parm1(const char *option_string, struct gc_arena *gc)
{
    char *r = (char *)gc_malloc(OPTION_LINE_LIMIT, true, gc);
    size_t n = 0;
    // The item's name ends at the first blank: "cipher BF-CBC" gives "cipher", and an item without
    // a value, such as "tls-auth", is its own name.
    while (option_string[n] && option_string[n] != ' ' && n < (size_t)OPTION_LINE_LIMIT - 1) {
        r[n] = option_string[n];
        ++n;
    }
    r[n] = '\0';
    return r;
}

static void options_warning_safe_scan2(const int msglevel, const int delim,
                                       const bool report_inconsistent, const char *p1,
                                       const char *b2_src, const char *b1_name,
                                       const char *b2_name)
{
    if (!p1[0])
        return;
    struct gc_arena gc = gc_new();
    const char *p1_prefix = options_warning_extract_parm1(p1, &gc);
    char p2[OPTION_LINE_LIMIT];
    size_t pos = 0;
    while (next_item(b2_src, &pos, delim, p2)) {
        if (!p2[0])
            continue;
        const char *p2_prefix = options_warning_extract_parm1(p2, &gc);
        // An equal item ends the search without a message. An item with the same name but another
        // value ends it too, and is reported if report_inconsistent is set. The message about a
        // missing item is thus reached when no item in the other string has this name.
        if (!strcmp(p1, p2))
            goto done;
        if (!strcmp(p1_prefix, p2_prefix)) {
            if (report_inconsistent)
                msg(msglevel, "WARNING: '%s' is used inconsistently, %s='%s', %s='%s'",
                    safe_print(p1_prefix, &gc), b1_name, safe_print(p1, &gc), b2_name,
                    safe_print(p2, &gc));
            goto done;
        }
    }
    msg(msglevel, "WARNING: '%s' is present in %s config but missing in %s config, %s='%s'",
        safe_print(p1_prefix, &gc), b1_name, b2_name, b1_name, safe_print(p1, &gc));
done:
    gc_free(&gc);
}

static void options_warning_safe_scan1(const int msglevel, const int delim,
                                       const bool report_inconsistent, const char *b1_src,
                                       const char *b2_src, const char *b1_name,
                                       const char *b2_name)
{
    char p[OPTION_LINE_LIMIT];
    size_t pos = 0;
    while (next_item(b1_src, &pos, delim, p))
        options_warning_safe_scan2(msglevel, delim, report_inconsistent, p, b2_src, b1_name,
                                   b2_name);
}

void options_warning_safe_ml(const int msglevel, char *actual, const char *expected,
                             size_t actual_n)
{
    if (actual_n == 0)
        return;
    // The peer's string may arrive without a terminator, so its last byte is overwritten. actual_n
    // therefore counts the terminator too, as in options_warning, which passes strlen + 1.
    actual[actual_n - 1] = '\0';
    char local[272];
    char remote[272];
    // The prefix gives the leading version item a name: "V4" becomes "version V4", so two
    // different versions are reported as one inconsistent item instead of two missing ones.
    snprintf(local, sizeof(local), "version %s", expected);
    snprintf(remote, sizeof(remote), "version %s", actual);
    options_warning_safe_scan1(msglevel, ',', true, local, remote, "local", "remote");
    // The second pass looks for items that just the peer has. Differing values were already
    // reported by the first pass, so they are left out here.
    options_warning_safe_scan1(msglevel, ',', false, remote, local, "remote", "local");
}

void options_warning_safe(char *actual, const char *expected, size_t actual_n)
{
    options_warning_safe_ml(LOGF_WARN, actual, expected, actual_n);
}

void options_warning(char *actual, const char *expected)
{
    options_warning_safe(actual, expected, strlen(actual) + 1);
}

bool options_cmp_equal_safe(char *actual, const char *expected, size_t actual_n)
{
    if (actual_n == 0)
        return true;
    actual[actual_n - 1] = '\0';
    // Strings of different versions may differ in their items by design, so the difference is
    // logged and the result counts as equal. An empty buffer above counts as equal as well; false
    // means the same version with different settings.
    if (strncmp(actual, expected, 2)) {
        msg(LOGF_OPTIONS_STRINGS,
            "NOTE: Options consistency check may be skewed by version differences");
        options_warning_safe_ml(LOGF_OPTIONS_STRINGS, actual, expected, actual_n);
        return true;
    }
    return !strcmp(actual, expected);
}

bool options_cmp_equal(char *actual, const char *expected)
{
    return options_cmp_equal_safe(actual, expected, strlen(actual) + 1);
}

// ---------------------------------------------------------------------------
// Value helpers

static int global_auth_retry = AUTH_RETRY_NONE;

int positive_atoi(const char *str)
{
    // atoi reads leading digits and ignores the rest: "12abc" gives 12, "abc" gives 0 and "-3" is
    // raised to 0. A caller cannot tell a bad number from a real zero.
    const int i = atoi(str);
    return i < 0 ? 0 : i;
}

void notnull(const char *arg, const char *description)
{
    if (!arg)
        msg(LOGF_OPTION_ERROR, "You must define %s", description);
}

bool string_defined_equal(const char *s1, const char *s2)
{
    return s1 && s2 && !strcmp(s1, s2);
}

int parse_topology(const char *str, const int msglevel)
{
    if (!strcmp(str, "net30"))
        return TOPOLOGY_NET30;
    if (!strcmp(str, "p2p"))
        return TOPOLOGY_P2P;
    if (!strcmp(str, "subnet"))
        return TOPOLOGY_SUBNET;
    msg(msglevel, "--topology must be net30, p2p, or subnet");
    return TOPOLOGY_UNDEF;
}

const char *print_topology(const int topology)
{
    switch (topology) {
    case TOPOLOGY_UNDEF:
        return "undef";
    case TOPOLOGY_NET30:
        return "net30";
    case TOPOLOGY_P2P:
        return "p2p";
    case TOPOLOGY_SUBNET:
        return "subnet";
    default:
        return "unknown";
    }
}

int auth_retry_get()
{
    return global_auth_retry;
}

// An unknown method leaves the current setting unchanged and returns false after the message.
bool auth_retry_set(const int msglevel, const char *option)
{
    if (!strcmp(option, "interact"))
        global_auth_retry = AUTH_RETRY_INTERACT;
    else if (!strcmp(option, "nointeract"))
        global_auth_retry = AUTH_RETRY_NOINTERACT;
    else if (!strcmp(option, "none"))
        global_auth_retry = AUTH_RETRY_NONE;
    else {
        msg(msglevel, "--auth-retry method must be 'interact', 'nointeract', or 'none'");
        return false;
    }
    return true;
}

const char *auth_retry_print()
{
    switch (global_auth_retry) {
    case AUTH_RETRY_NONE:
        return "none";
    case AUTH_RETRY_INTERACT:
        return "interact";
    case AUTH_RETRY_NOINTERACT:
        return "nointeract";
    default:
        return "???";
    }
}

void foreign_option(struct options *o, char *argv[], int len, struct env_set *es)
{
    if (len <= 0)
        return;
    struct gc_arena gc = gc_new();
    struct buffer name = alloc_buf_gc(OPTION_PARM_LIMIT * 16, &gc);
    struct buffer value = alloc_buf_gc(256, &gc);
    bool good = buf_printf(&name, "foreign_option_%d", o->foreign_option_index + 1);
    // The number is used up before the text is built, so a value too long for its buffer leaves a
    // gap in the numbering and its number is not given to the next option.
    ++o->foreign_option_index;
    bool first = true;
    for (int i = 0; i < len; ++i) {
        if (!argv[i])
            continue;
        if (!first)
            good &= buf_printf(&value, " ");
        good &= buf_printf(&value, "%s", argv[i]);
        first = false;
    }
    // good collects the result of every buf_printf, so a value that did not fit is dropped as a
    // whole instead of being exported cut.
    if (good)
        setenv_str(es, BSTR(&name), BSTR(&value));
    else
        msg(LOGF_WARN, "foreign_option: name/value overflow");
    gc_free(&gc);
}

struct http_proxy_options *init_http_options_if_undefined(struct options *o)
{
    // Several proxy directives can share one record: whichever comes first creates it with these
    // defaults, and later calls return it with the earlier settings intact.
    if (!o->ce.http_proxy_options) {
        ALLOC_OBJ_CLEAR_GC(o->ce.http_proxy_options, struct http_proxy_options, &o->gc);
        o->ce.http_proxy_options->timeout = 5;
        o->ce.http_proxy_options->http_version = "1.0";
    }
    return o->ce.http_proxy_options;
}

struct http_proxy_options *parse_http_proxy_override(const char *server, const char *port,
                                                     const char *flags, const int msglevel,
                                                     struct gc_arena *gc)
{
    // Null is returned without a message when server or port is missing, and with one when the
    // port number is out of range. The result and its copy of the server name live in gc, so they
    // are gone once the caller frees that arena.
    if (!server || !port)
        return nullptr;
    const int n = atoi(port);
    if (!legal_ipv4_port(n)) {
        msg(msglevel, "Bad http-proxy port number: %s", port);
        return nullptr;
    }
    struct http_proxy_options *ho;
    ALLOC_OBJ_CLEAR_GC(ho, struct http_proxy_options, gc);
    ho->server = string_alloc(server, gc);
    ho->port = n;
    ho->retry = 1;
    ho->timeout = 5;
    ho->auth_retry = (flags && !strcmp(flags, "nct")) ? PROXY_AUTH_RETRY_AUTO_NCT
                                                      : PROXY_AUTH_RETRY_AUTO;
    ho->http_version = "1.0";
    ho->user_agent = "Corvane-Autoproxy/1.0";
    return ho;
}

// ---------------------------------------------------------------------------
// The push list

void push_option_ex(struct options *o, const char *opt, int msglevel)
{
    // apply_push_options splits at commas on the receiving side, so an option containing one would
    // arrive as two.
    if (!string_class(opt, CHR_ANY, CHR_COMMA)) {
        msg(msglevel, "PUSH OPTION FAILED (illegal comma (',') in string): '%s'", opt);
        return;
    }
    struct push_entry *e;
    ALLOC_OBJ_CLEAR_GC(e, struct push_entry, &o->gc);
    e->enable = 1;
    // The pointer is stored without a copy, so the text must live as long as the list.
    // push_options and clone_push_list meet this by building it in o->gc.
    e->option = opt;
    // head and tail are either both null or both set, and the asserts hold on to that. Adding at
    // the tail keeps the options in the order they were given.
    if (o->push_list.head) {
        ASSERT(o->push_list.tail);
        o->push_list.tail->next = e;
    } else {
        ASSERT(!o->push_list.tail);
        o->push_list.head = e;
    }
    o->push_list.tail = e;
}

void push_option(struct options *o, const char *opt, int msglevel)
{
    push_option_ex(o, opt, msglevel);
}

void push_options(struct options *o, char **p, int msglevel, struct gc_arena *gc)
{
    // The parameters become one line: one word unchanged; a second word split into
    // words by the tokenizer; more words unchanged; all joined by single blanks.
    const char *words[OPTION_PARM_LIMIT * 2 + 2];
    int n = 0;
    if (p[0] && p[1] && !p[2]) {
        words[n++] = p[0];
        char *split[OPTION_PARM_LIMIT + 1];
        memset(split, 0, sizeof(split));
        const int k = parse_line(p[1], split, OPTION_PARM_LIMIT, "make_arg_array", 0, LOGF_WARN,
                                 gc);
        for (int i = 0; i < k; ++i)
            words[n++] = split[i];
    } else {
        for (int i = 0; p[i] && i < OPTION_PARM_LIMIT; ++i)
            words[n++] = p[i];
    }
    // The joined line comes from o->gc, not gc, because the push list keeps a pointer to it. The
    // split words are needed just until they are joined.
    struct buffer out = alloc_buf_gc(OPTION_LINE_LIMIT, &o->gc);
    bool good = true;
    for (int i = 0; i < n; ++i) {
        if (i)
            good &= buf_printf(&out, " ");
        good &= buf_printf(&out, "%s", words[i]);
    }
    // A cut line would reach the clients as a different option: refuse it.
    if (!good) {
        msg(msglevel, "PUSH OPTION FAILED (line is longer than %d chars): '%s'",
            OPTION_LINE_LIMIT - 1, BSTR(&out));
        return;
    }
    push_option(o, BSTR(&out), msglevel);
}

void push_reset(struct options *o)
{
    // This empties the list without freeing its entries, which stay in their arena.
    // clone_push_list uses that to walk the old chain after the reset.
    o->push_list.head = o->push_list.tail = nullptr;
}

void clone_push_list(struct options *o)
{
    if (!o->push_list.head)
        return;
    // The old head is kept before the reset, and the new chain is built from fresh entries with
    // copied text. The old chain is read and never changed, so another record that still uses it
    // is not affected.
    const struct push_entry *e = o->push_list.head;
    push_reset(o);
    for (; e; e = e->next)
        push_option_ex(o, string_alloc(e->option, &o->gc), LOGF_FATAL);
}
