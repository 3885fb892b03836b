// The packet filter: rule text parser, rule sets, the tests behind the
// server's gates, the reload of a plug-in's rule file and the loading of rules
// from the management interface.
#include "server/pf.h"

#include "core/env_set.h"
#include "core/error.h"
#include "core/list.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward-inline.h"
#include "engine/init.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "server/mroute.h"

#include <sys/stat.h>

// ---------------------------------------------------------------- names

const char *pct_name(const int type)
{
    if (type == PF_TEST_SRC)
        return "SRC";
    if (type == PF_TEST_DEST)
        return "DEST";
    return "???";
}

// The argument is the accept sense. Rules store the opposite, exclude, so callers that print a
// rule pass !rule->exclude.
const char *drop_accept(const bool accept) { return accept ? "ACCEPT" : "DROP"; }

// ---------------------------------------------------------------- the common-name table

uint32_t cn_hash_function(const void *key, const uint32_t iv)
{
    const char *cn = (const char *)key;
    // The + 1 takes the terminating NUL into the hash. pf_cn_test looks a name up with the hash
    // that tls_common_name_hash returns, not with this function, so both must cover the same bytes
    // with the same iv or no rule would be found.
    return hash_func((const uint8_t *)cn, (uint32_t)strlen(cn) + 1, iv);
}

bool cn_compare_function(const void *key1, const void *key2)
{
    return strcmp((const char *)key1, (const char *)key2) == 0;
}

// ---------------------------------------------------------------- building a set

static void pf_cn_set_free(struct pf_cn_set *s)
{
    // The table borrows its keys and values from the list elements, see genhash, so it goes before
    // the elements are freed.
    if (s->hash_table) {
        hash_free(s->hash_table);
        s->hash_table = nullptr;
    }
    struct pf_cn_elem *l = s->list;
    while (l) {
        struct pf_cn_elem *next = l->next;
        free(l->rule.cn);
        free(l);
        l = next;
    }
    s->list = nullptr;
}

static void pf_subnet_set_free(struct pf_subnet_set *s)
{
    // The next link is read before the element is freed. A subnet rule holds no memory of its own,
    // unlike a name rule with its copied cn.
    struct pf_subnet *l = s->list;
    while (l) {
        struct pf_subnet *next = l->next;
        free(l);
        l = next;
    }
    s->list = nullptr;
}

void pf_destroy(struct pf_set *pfs)
{
    // NULL is accepted, so pf_install works for the first set of a client and pf_destroy_context
    // for a client that never got one.
    if (!pfs)
        return;
    pf_cn_set_free(&pfs->cns);
    pf_subnet_set_free(&pfs->sns);
    free(pfs);
}

static struct pf_set *pf_set_new()
{
    // The zeroed memory is a meaningful start: empty lists, no table, kill off and both defaults
    // on drop. A text that leaves out the [subnets ...] section therefore drops every address.
    struct pf_set *pfs = (struct pf_set *)calloc(1, sizeof(struct pf_set));
    check_malloc_return(pfs);
    return pfs;
}

// Appends a common-name rule; next points at the tail's link.
static void add_client(const char *cn, const int exclude, struct pf_cn_elem ***next)
{
    struct pf_cn_elem *e = (struct pf_cn_elem *)calloc(1, sizeof(struct pf_cn_elem));
    check_malloc_return(e);
    e->rule.exclude = exclude;
    // The name is copied because the caller passes a pointer into its line buffer, which the next
    // line overwrites. pf_cn_set_free releases the copy.
    e->rule.cn = string_alloc(cn, nullptr);
    **next = e;
    *next = &e->next;
}

static bool add_subnet(const char *line, const char *prefix, const int line_num, const int exclude,
                       struct pf_subnet ***next)
{
    struct in_addr network;
    in_addr_t netmask = 0;

    // The word "unknown" stands in place of an address. Network 0 with a full mask matches just
    // the address value 0 in pf_addr_test_dowork.
    if (strcmp(line, "unknown") == 0) {
        network.s_addr = 0;
        netmask = 0xFFFFFFFFu;
    } else {
        char addr[PF_MAX_LINE_LEN + 1];
        // An address without a slash is a single host, the same as /32.
        int netbits = 32;
        strncpynt(addr, line, sizeof(addr));
        char *slash = strchr(addr, '/');
        if (slash) {
            *slash = '\0';
            const char *nb = slash + 1;
            if (sscanf(nb, "%d", &netbits) != 1) {
                msg(LOGF_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: '%s'", prefix, line_num, nb);
                return false;
            }
            // The range must be settled before the mask is computed below, since a shift by a
            // negative count or by more than 31 is undefined.
            if (netbits < 0 || netbits > 32) {
                msg(LOGF_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: must be between 0 and 32: '%s'", prefix,
                    line_num, nb);
                return false;
            }
        }
        // The result must be INET_ATON_IP; any other outcome counts as an error for this line and
        // in the end rejects the whole text.
        if (corvane_inet_aton(addr, &network) != INET_ATON_IP) {
            msg(LOGF_PF_INFO, "PF: %s/%d: bad network address: '%s'", prefix, line_num, addr);
            return false;
        }
        // For /24 the shift is 8 and the mask 0xFFFFFF00. /0 is handled apart because a 32-bit
        // value must not be shifted by 32; its mask 0 matches every address.
        netmask = netbits ? 0xFFFFFFFFu << (32 - netbits) : 0;
        const in_addr_t host_order = ntohl(network.s_addr);
        if (host_order & ~netmask) {
            struct gc_arena gc = gc_new();
            const in_addr_t corrected = host_order & netmask;
            msg(LOGF_WARN, "WARNING: PF: %s/%d: incorrect subnet %s/%d changed to %s/%d", prefix, line_num, addr,
                netbits, print_in_addr_t(corrected, 0, &gc), netbits);
            gc_free(&gc);
            network.s_addr = htonl(corrected);
        }
    }

    struct pf_subnet *e = (struct pf_subnet *)calloc(1, sizeof(struct pf_subnet));
    check_malloc_return(e);
    e->rule.exclude = exclude;
    // Network and mask are both kept in host byte order, so the per-packet test needs no
    // conversion of the rule.
    e->rule.network = ntohl(network.s_addr);
    e->rule.netmask = netmask;
    **next = e;
    *next = &e->next;
    return true;
}

// Builds the table from the rules in text order; false when a name repeats.
static bool genhash(struct pf_cn_set *cns, const char *prefix, const int n_clients)
{
    // A duplicate does not stop the loop, so one pass logs each repeated name.
    bool ok = true;
    // The table is sized by the number of name rules, with at least 16 buckets requested for short
    // lists.
    cns->hash_table = hash_init(max_int(n_clients, 16), 0, cn_hash_function, cn_compare_function);
    for (struct pf_cn_elem *e = cns->list; e; e = e->next) {
        // Key and value point into the list element, so the elements must outlive the table and
        // must not be changed while it exists. The last argument keeps an existing entry from
        // being replaced, which turns a repeated name into a failure.
        if (!hash_add(cns->hash_table, e->rule.cn, &e->rule, false)) {
            msg(LOGF_PF_INFO, "PF: %s: duplicate common name in [clients] section: '%s'", prefix, e->rule.cn);
            ok = false;
        }
    }
    return ok;
}

// SECTION_NONE holds before the first section tag and again after an unknown tag.
enum pf_section { SECTION_NONE, SECTION_CLIENTS, SECTION_SUBNETS };

static void trim_tail(char *line)
{
    // Just the tail is trimmed. A line that starts with a blank keeps it and is later rejected for
    // its first character.
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n' || line[n - 1] == '\t' || line[n - 1] == ' '))
        line[--n] = '\0';
}

struct pf_set *pf_init(const struct buffer_list *bl, const char *prefix, const int allow_kill)
{
    // The result is all or nothing: the caller owns the returned set, or gets NULL if a single
    // error was counted. Errors are counted instead of ending the parse, so one attempt reports
    // them together.
    struct pf_set *pfs = pf_set_new();
    // cl and sl point at the link where the next rule goes, so appending needs no walk and the
    // lists keep the text order, which matters for subnets.
    struct pf_cn_elem **cl = &pfs->cns.list;
    struct pf_subnet **sl = &pfs->sns.list;
    enum pf_section section = SECTION_NONE;
    int n_errors = 0;
    int n_clients = 0;
    int line_num = 0;
    bool ended = false;

    // A NULL list behaves like an empty one: the loop does not run and the missing [end] rejects
    // it.
    for (const struct buffer_entry *be = bl ? bl->head : nullptr; be; be = be->next) {
        char line[PF_MAX_LINE_LEN + 1];
        // Blank and comment lines are counted too, so the number in a message matches the position
        // in the text.
        ++line_num;
        // Copy up to the first NUL or the cut, whichever comes first.
        const int blen = max_int(BLEN(&be->buf), 0);
        const size_t n = strnlen((const char *)BPTR(&be->buf), (size_t)min_int(blen, PF_MAX_LINE_LEN));
        memcpy(line, BPTR(&be->buf), n);
        line[n] = '\0';
        trim_tail(line);

        if (line[0] == '\0' || line[0] == '#')
            continue;

        if (line[0] == '+' || line[0] == '-') {
            const int exclude = line[0] == '-';
            // Everything after the sign is the subject, inner blanks included: "+john doe" is a
            // rule for the name "john doe", and "+ joe" one for a name that begins with a blank.
            const char *subject = line + 1;
            if (!subject[0]) {
                msg(LOGF_PF_INFO, "PF: %s/%d: no data after +/-: '%s'", prefix, line_num, line);
                ++n_errors;
            } else if (section == SECTION_CLIENTS) {
                add_client(subject, exclude, &cl);
                ++n_clients;
            } else if (section == SECTION_SUBNETS) {
                if (!add_subnet(subject, prefix, line_num, exclude, &sl))
                    ++n_errors;
            }
            // No section open: the rule is ignored.
        } else if (line[0] == '[') {
            // The word in the tag is the verdict for names or addresses that no rule matches. A
            // section may be opened again: its rules join the same list and the last tag sets the
            // default.
            if (!strcasecmp(line, "[clients accept]")) {
                section = SECTION_CLIENTS;
                pfs->cns.default_allow = true;
            } else if (!strcasecmp(line, "[clients drop]")) {
                section = SECTION_CLIENTS;
                pfs->cns.default_allow = false;
            } else if (!strcasecmp(line, "[subnets accept]")) {
                section = SECTION_SUBNETS;
                pfs->sns.default_allow = true;
            } else if (!strcasecmp(line, "[subnets drop]")) {
                section = SECTION_SUBNETS;
                pfs->sns.default_allow = false;
            } else if (!strcasecmp(line, "[end]")) {
                // Text after [end] is not looked at.
                ended = true;
                break;
            } else if (allow_kill && !strcasecmp(line, "[kill]")) {
                // A kill set carries no rules. Those read so far are thrown away, and the
                // immediate return means that earlier errors and a missing [end] do not matter.
                // With allow_kill off the tag ends up as unknown below.
                pf_destroy(pfs);
                pfs = pf_set_new();
                pfs->kill = 1;
                return pfs;
            } else {
                msg(LOGF_PF_INFO, "PF: %s/%d unknown tag: '%s'", prefix, line_num, line);
                section = SECTION_NONE;
                ++n_errors;
            }
        } else {
            msg(LOGF_PF_INFO, "PF: %s/%d line must begin with '+', '-', or '[' : '%s'", prefix, line_num, line);
            ++n_errors;
        }
    }

    // The end mark proves that the text is complete: rules read from a half-written file are
    // refused instead of being applied in part.
    if (!ended) {
        msg(LOGF_PF_INFO, "PF: %s: missing [end]", prefix);
        ++n_errors;
    }

    // The table is built once the list is final and free of errors, so each set returned from here
    // has one; a kill set has none.
    if (!n_errors && !genhash(&pfs->cns, prefix, n_clients))
        ++n_errors;

    if (n_errors) {
        msg(LOGF_PF_INFO, "PF: %s rejected due to %d error(s)", prefix, n_errors);
        pf_destroy(pfs);
        return nullptr;
    }
    return pfs;
}

struct pf_set *pf_init_from_file(const char *fn)
{
    struct buffer_list *bl = buffer_list_file(fn, PF_MAX_LINE_LEN + 1);
    if (!bl) {
        msg(LOGF_PF_INFO, "PF: %s: cannot open", fn);
        return nullptr;
    }
    // The set keeps copies of what it needs, so the line list can be freed right after. Rule files
    // are the source for which [kill] is allowed.
    struct pf_set *pfs = pf_init(bl, fn, true);
    buffer_list_free(bl);
    return pfs;
}

// ---------------------------------------------------------------- tests

void pf_cn_test_print(const char *label, const int type, const char *prefix, const char *cn, const bool allow,
                      const struct pf_cn *rule)
{
    if (rule)
        msg(LOGF_PF_RULES, "PF: %s/%s/%s %s %s rule=[%s %s]", label, prefix, pct_name(type), cn, drop_accept(allow),
            rule->cn, drop_accept(!rule->exclude));
    else
        msg(LOGF_PF_RULES, "PF: %s/%s/%s %s %s", label, prefix, pct_name(type), cn, drop_accept(allow));
}

bool pf_cn_test(const struct pf_set *pfs, const struct tls_multi *tm, const int type, const char *prefix)
{
    const char *cn = nullptr;
    uint32_t cn_hash = 0;
    // No rule set yet, a kill set or a peer without a usable common name all end in the refusal at
    // the bottom. An enabled filter thus lets nothing through until rules are installed.
    if (pfs && !pfs->kill && tls_common_name_hash(tm, &cn, &cn_hash)) {
        struct hash *h = pfs->cns.hash_table;
        // The hash that came with the name picks the bucket directly, which saves hashing the
        // string for each packet.
        struct hash_element *he = h ? hash_lookup_fast(h, hash_bucket(h, cn_hash), cn, cn_hash) : nullptr;
        if (he) {
            const struct pf_cn *rule = (const struct pf_cn *)he->value;
            const bool allow = !rule->exclude;
            // The level is checked before the call so that packets pay nothing for building the
            // message when rule logging is off.
            if (check_debug_level(LOGF_PF_RULES))
                pf_cn_test_print("PF_CN_MATCH", type, prefix, cn, allow, rule);
            return allow;
        }
        const bool allow = pfs->cns.default_allow != 0;
        if (check_debug_level(LOGF_PF_RULES))
            pf_cn_test_print("PF_CN_DEFAULT", type, prefix, cn, allow, nullptr);
        return allow;
    }
    if (check_debug_level(LOGF_PF_RULES))
        pf_cn_test_print("PF_CN_FAULT", type, prefix, tls_common_name(tm, false), false, nullptr);
    return false;
}

void pf_addr_test_print(const char *label, const struct context *src, const struct mroute_addr *dest,
                        const bool allow, const struct ipv4_subnet *rule, const char *prefix)
{
    struct gc_arena gc = gc_new();
    const char *cn = tls_common_name(src->c2.tls_multi, false);
    const char *addr = mroute_addr_print_ex(dest, ADDR_PRINT_ARP, &gc);
    if (rule)
        msg(LOGF_PF_RULES, "PF: %s/%s %s %s %s rule=[%s/%s %s]", label, prefix, cn, addr, drop_accept(allow),
            print_in_addr_t(rule->network, 0, &gc), print_in_addr_t(rule->netmask, 0, &gc),
            drop_accept(!rule->exclude));
    else
        msg(LOGF_PF_RULES, "PF: %s/%s %s %s %s", label, prefix, cn, addr, drop_accept(allow));
    gc_free(&gc);
}

bool pf_addr_test_dowork(const struct context *src, const struct mroute_addr *dest, const char *prefix)
{
    const struct pf_set *pfs = src->c2.pf.pfs;
    if (pfs && !pfs->kill) {
        const in_addr_t addr = in_addr_t_from_mroute_addr(dest);
        for (const struct pf_subnet *se = pfs->sns.list; se; se = se->next) {
            if ((addr & se->rule.netmask) == se->rule.network) {
                const bool allow = !se->rule.exclude;
                if (check_debug_level(LOGF_PF_RULES))
                    pf_addr_test_print("PF_ADDR_MATCH", src, dest, allow, &se->rule, prefix);
                return allow;
            }
        }
        const bool allow = pfs->sns.default_allow != 0;
        if (check_debug_level(LOGF_PF_RULES))
            pf_addr_test_print("PF_ADDR_DEFAULT", src, dest, allow, nullptr, prefix);
        return allow;
    }
    if (check_debug_level(LOGF_PF_RULES))
        pf_addr_test_print("PF_ADDR_FAULT", src, dest, false, nullptr, prefix);
    // As with names, a missing set or a kill set refuses the packet.
    return false;
}

// ---------------------------------------------------------------- per context

// Installs a new set in place of the old one.
static void pf_install(struct pf_context *pf, struct pf_set *pfs)
{
    // The old set is freed here, so no pointer to it or to its rules may be kept across an
    // install.
    pf_destroy(pf->pfs);
    pf->pfs = pfs;
}

void pf_check_reload(struct context *c)
{
    struct pf_context *pf = &c->c2.pf;
    // The timer is tested last, so it is not touched for a filter without a file. Filters enabled
    // by the management interface have no filename and leave here.
    if (!pf->enabled || !pf->filename || !event_timeout_trigger(&pf->reload, &c->c2.timeval, ETT_DEFAULT))
        return;

    bool installed = false;
    struct stat s;
    // Only a regular file is read: anything else put in its place (a fifo, a
    // device) could block the whole server in the read.
    if (stat(pf->filename, &s) == 0 && s.st_mtime > pf->file_last_mod) {
        if (S_ISREG(s.st_mode)) {
            struct pf_set *pfs = pf_init_from_file(pf->filename);
            // A rejected file changes nothing: the set already installed stays in force, or, if
            // there is none, traffic stays blocked.
            if (pfs) {
                pf_install(pf, pfs);
                installed = true;
                if (pf_kill_test(pfs))
                    signal_raise(c->sig, SIGTERM, "pf-kill");
            }
        } else {
            msg(LOGF_PF_INFO, "PF: %s: cannot open", pf->filename);
        }
        // The time is stored even if the file was refused, so a bad file is parsed and logged
        // once, not on each check, until it is modified again.
        pf->file_last_mod = s.st_mtime;
    }

    // While no set has arrived, the first 60 checks (counter 0 to 59) are followed by a wait of 1
    // second, because the client is blocked meanwhile. Once a set is installed, or from the 61st
    // check on, the wait is 15 seconds.
    const int wakeup = (!pf->pfs && pf->n_check_reload < 60) ? 1 : 15;
    event_timeout_init(&pf->reload, wakeup, now);
    reset_coarse_timers(c);
    ++pf->n_check_reload;

    if (installed && check_debug_level(LOGF_PF_RULES))
        pf_context_print(pf, "pf_check_reload", LOGF_PF_RULES);
}

bool pf_load_from_buffer_list(struct context *c, const struct buffer_list *config)
{
    // [kill] is not accepted from this source and makes the text invalid. On failure the set in
    // use is left as it was.
    struct pf_set *pfs = pf_init(config, "[SERVER-PF]", false);
    if (!pfs)
        return false;
    pf_install(&c->c2.pf, pfs);
    return true;
}

void pf_init_context(struct context *c)
{
    struct pf_context *pf = &c->c2.pf;
    struct gc_arena gc = gc_new();

    if (plugin_defined(c->plugins, CORVANE_PLUGIN_ENABLE_PF)) {
        const char *fn = create_temp_file(c->options.tmp_dir, "pf", &gc);
        if (fn) {
            // The plug-in learns the path from this variable, so it must be set before the call.
            setenv_str(c->c2.es, "pf_file", fn);
            if (plugin_call(c->plugins, CORVANE_PLUGIN_ENABLE_PF, nullptr, nullptr, c->c2.es) ==
                PLUGIN_RESULT_SUCCESS) {
                event_timeout_init(&pf->reload, 1, now);
                // fn belongs to the local arena, which is released at the end of this function, so
                // the context takes its own copy. pf_destroy_context frees it and deletes the
                // file.
                pf->filename = string_alloc(fn, nullptr);
                // From here on the gates consult the filter, and with no set loaded they refuse
                // everything. The reload timer above looks for rules after 1 second.
                pf->enabled = true;
                if (check_debug_level(LOGF_PF_RULES))
                    pf_context_print(pf, "pf_init_context#1", LOGF_PF_RULES);
            } else {
                msg(LOGF_WARN, "WARNING: CORVANE_PLUGIN_ENABLE_PF disabled");
                // Nobody will write this file: do not leave it behind until exit.
                delete_file(fn);
            }
        } else {
            // The plug-in would filter this client but has nowhere to write
            // its rules: the client is not let in unfiltered.
            msg(LOGF_WARN, "WARNING: CORVANE_PLUGIN_ENABLE_PF has no packet filter file: client refused");
            raise_signal(c, SIGTERM, nullptr);
            gc_free(&gc);
            return;
        }
    }

    // The management interface is asked when no plug-in has taken the filter. No file or timer is
    // set up; rules arrive through pf_load_from_buffer_list.
    if (!pf->enabled && management_enable_pf(management)) {
        pf->enabled = true;
        if (check_debug_level(LOGF_PF_RULES))
            pf_context_print(pf, "pf_init_context#2", LOGF_PF_RULES);
    }
    gc_free(&gc);
}

void pf_destroy_context(struct pf_context *pfc)
{
    // The file exists on behalf of this context and goes with it. Clearing both pointers makes a
    // second call harmless.
    if (pfc->filename) {
        delete_file(pfc->filename);
        free(pfc->filename);
        pfc->filename = nullptr;
    }
    pf_destroy(pfc->pfs);
    pfc->pfs = nullptr;
}

// ---------------------------------------------------------------- listings

void pf_subnet_set_print(const struct pf_subnet_set *s, const unsigned int lev)
{
    struct gc_arena gc = gc_new();
    msg(lev, "  ----- struct pf_subnet_set -----");
    msg(lev, "  default_allow=%s", drop_accept(s->default_allow));
    for (const struct pf_subnet *e = s->list; e; e = e->next)
        msg(lev, "   %s/%s %s", print_in_addr_t(e->rule.network, 0, &gc), print_in_addr_t(e->rule.netmask, 0, &gc),
            drop_accept(!e->rule.exclude));
    gc_free(&gc);
}

void pf_cn_set_print(const struct pf_cn_set *s, const unsigned int lev)
{
    msg(lev, "  ----- struct pf_cn_set -----");
    msg(lev, "  default_allow=%s", drop_accept(s->default_allow));
    // A kill set has no table, and the listing below needs one.
    if (!s->hash_table)
        return;
    struct hash_iterator hi;
    hash_iterator_init(s->hash_table, &hi);
    for (struct hash_element *he; (he = hash_iterator_next(&hi));) {
        const struct pf_cn *rule = (const struct pf_cn *)he->value;
        msg(lev, "   %s %s", rule->cn, drop_accept(!rule->exclude));
    }
    hash_iterator_free(&hi);
    msg(lev, "  ----------");
    // The second listing follows the text order and looks each name up again, which shows whether
    // list and table agree.
    for (const struct pf_cn_elem *e = s->list; e; e = e->next) {
        const struct pf_cn *rule = (const struct pf_cn *)hash_lookup(s->hash_table, e->rule.cn);
        if (rule)
            msg(lev, "   %s %s", rule->cn, drop_accept(!rule->exclude));
        else
            msg(lev, "   %s LOOKUP FAILED", e->rule.cn);
    }
}

void pf_set_print(const struct pf_set *pfs, const unsigned int lev)
{
    if (!pfs)
        return;
    msg(lev, " ----- struct pf_set -----");
    msg(lev, " kill=%d", pfs->kill);
    pf_subnet_set_print(&pfs->sns, lev);
    pf_cn_set_print(&pfs->cns, lev);
}

void pf_context_print(const struct pf_context *pfc, const char *prefix, const unsigned int lev)
{
    msg(lev, "----- %s : struct pf_context -----", prefix);
    // A NULL context prints just the frame lines.
    if (pfc) {
        msg(lev, "enabled=%d", pfc->enabled);
        msg(lev, "filename='%s'", pfc->filename ? pfc->filename : "[NULL]");
        msg(lev, "file_last_mod=%u", (unsigned int)pfc->file_last_mod);
        msg(lev, "n_check_reload=%u", pfc->n_check_reload);
        msg(lev, "reload=[%d,%u,%u]", pfc->reload.defined, (unsigned int)pfc->reload.n,
            (unsigned int)pfc->reload.last);
        pf_set_print(pfc->pfs, lev);
    }
    msg(lev, "--------------------");
}
