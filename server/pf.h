// The packet filter of a server client: which other clients (by certificate
// common name) and which IPv4 subnets a client may send to. Rules come from a
// file that a plug-in writes (re-read when it changes) or from the management
// client; the per-packet gates are in server/pf-inline.h.
#pragma once

#include "core/buffer.h"
#include "core/otime.h"

#include <netinet/in.h>

struct context;
struct tls_multi;
struct mroute_addr;
struct hash;

// Sides of the common-name test.
inline constexpr int PF_TEST_SRC = 1;  // the receiver's rules judge the sender's name
inline constexpr int PF_TEST_DEST = 2; // the sender's rules judge the receiver's name

// Outcomes of the two tests (for the rule trace).
inline constexpr int PF_CN_MATCH = 0;
inline constexpr int PF_CN_DEFAULT = 1;
inline constexpr int PF_CN_FAULT = 2;
inline constexpr int PF_ADDR_MATCH = 0;
inline constexpr int PF_ADDR_DEFAULT = 1;
inline constexpr int PF_ADDR_FAULT = 2;

// Lines of a rule text are cut to this many bytes.
inline constexpr int PF_MAX_LINE_LEN = 255;

struct ipv4_subnet {
    int exclude;       // a "-" rule
    in_addr_t network; // host order
    in_addr_t netmask; // host order
};

struct pf_subnet {
    struct pf_subnet *next;
    struct ipv4_subnet rule;
};

struct pf_subnet_set {
    int default_allow;      // 1 accept, 0 drop
    struct pf_subnet *list; // in text order
};

struct pf_cn {
    int exclude;
    char *cn; // heap copy
};

struct pf_cn_elem {
    struct pf_cn_elem *next;
    struct pf_cn rule;
};

struct pf_cn_set {
    int default_allow;
    struct pf_cn_elem *list;  // in text order
    struct hash *hash_table;  // cn -> struct pf_cn, keyed by the rule's own cn
};

struct pf_set {
    int kill; // disconnect the client; such a set holds no rules
    struct pf_subnet_set sns;
    struct pf_cn_set cns;
};

// Member c2.pf of every context; zero when the context is cleared.
struct pf_context {
    int enabled;          // the tests apply to this client
    struct pf_set *pfs;   // NULL until rules have been loaded (then everything is denied)
    char *filename;       // heap; the plug-in's rule file, NULL for management rules
    time_t file_last_mod; // modification time when the file was last read
    unsigned int n_check_reload;
    struct event_timeout reload;
};

// Parsing: the whole text or nothing (NULL). prefix names the source in messages.
struct pf_set *pf_init(const struct buffer_list *bl, const char *prefix, int allow_kill);
struct pf_set *pf_init_from_file(const char *fn);
void pf_destroy(struct pf_set *pfs);

// Hash and compare of the common-name table (name bytes with the NUL, seed 0),
// the same hash the TLS layer stores for a session's name.
uint32_t cn_hash_function(const void *key, uint32_t iv);
bool cn_compare_function(const void *key1, const void *key2);

// Tests: true allows.
bool pf_cn_test(const struct pf_set *pfs, const struct tls_multi *tm, int type, const char *prefix);
bool pf_addr_test_dowork(const struct context *src, const struct mroute_addr *dest, const char *prefix);
inline bool pf_kill_test(const struct pf_set *pfs) { return pfs->kill != 0; }

// Per client context.
void pf_init_context(struct context *c);
void pf_destroy_context(struct pf_context *pfc);
void pf_check_reload(struct context *c);
bool pf_load_from_buffer_list(struct context *c, const struct buffer_list *config);

// Debug listings, each line at lev.
const char *pct_name(int type);
const char *drop_accept(bool accept);
void pf_context_print(const struct pf_context *pfc, const char *prefix, unsigned int lev);
void pf_set_print(const struct pf_set *pfs, unsigned int lev);
void pf_subnet_set_print(const struct pf_subnet_set *s, unsigned int lev);
void pf_cn_set_print(const struct pf_cn_set *s, unsigned int lev);
void pf_cn_test_print(const char *label, int type, const char *prefix, const char *cn, bool allow,
                      const struct pf_cn *rule);
void pf_addr_test_print(const char *label, const struct context *src, const struct mroute_addr *dest,
                        bool allow, const struct ipv4_subnet *rule, const char *prefix);
