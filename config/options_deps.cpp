// Services of the lower subsystems as the options code uses them (see options_deps.h).
#include "config/options_deps.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "config/options.h"
#include "core/error.h"

// Turns option values into the forms the options code works with: protocol class, prefix length,
// device type, key direction, cipher and digest names, a bounded route list and the device's
// address text. The lookups depend only on their arguments, while the route list functions work on
// one record and keep its n within capacity. Lists and address text that have to be built are
// allocated from the caller's gc arena, so they live as long as that arena. The address text takes
// its facts from a device record when there is one, and otherwise from the device type lookup and
// parsed option strings.
bool cfg_proto_is_tcp(int proto)
{
    return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv4_CLIENT ||
           proto == PROTO_TCPv4;
}

bool cfg_netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits)
{
    *netbits = -1;
    if (network & ~netmask)
        return false;
    int bits = 0;
    bool seen_zero = false;
    for (int i = 31; i >= 0; --i) {
        if (netmask & (1u << i)) {
            if (seen_zero)
                return false;
            ++bits;
        } else {
            seen_zero = true;
        }
    }
    *netbits = bits == 32 ? -1 : bits;
    return true;
}

// An explicit dev_type must match exactly. Without one the start of the device name decides, so
// "tun0" counts as "tun". A null dev matches nothing, even when dev_type is given.
static bool cfg_is_dev_type(const char *dev, const char *dev_type, const char *match_type)
{
    if (!dev)
        return false;
    if (dev_type)
        return !strcmp(dev_type, match_type);
    return !strncmp(dev, match_type, strlen(match_type));
}

int cfg_dev_type_enum(const char *dev, const char *dev_type)
{
    if (cfg_is_dev_type(dev, dev_type, "tun"))
        return DEV_TYPE_TUN;
    if (cfg_is_dev_type(dev, dev_type, "tap"))
        return DEV_TYPE_TAP;
    if (cfg_is_dev_type(dev, dev_type, "null"))
        return DEV_TYPE_NULL;
    return DEV_TYPE_UNDEF;
}

const char *cfg_dev_type_string(const char *dev, const char *dev_type)
{
    switch (cfg_dev_type_enum(dev, dev_type)) {
    case DEV_TYPE_TUN:
        return "tun";
    case DEV_TYPE_TAP:
        return "tap";
    case DEV_TYPE_NULL:
        return "null";
    default:
        return "[unknown-dev-type]";
    }
}

// A null string selects the bidirectional key. The comparison is exact, so "01" is reported at
// msglevel, and -1 is returned if that message lets control come back.
int cfg_ascii2keydirection(int msglevel, const char *str)
{
    if (!str)
        return KEYDIR_BIDIRECTIONAL;
    if (!strcmp(str, "0"))
        return KEYDIR_PARAM_0;
    if (!strcmp(str, "1"))
        return KEYDIR_PARAM_1;
    msg(msglevel, "Unknown key direction '%s' -- must be '0' or '1'", str);
    return -1;
}

// With remote set the digit is swapped, because the two peers use opposite directions:
// KEYDIR_PARAM_0 reads "0" here and "1" for the other side. Any other value gives null, so test
// the result before printing it.
const char *cfg_keydirection2ascii(int kd, bool remote)
{
    if (kd == KEYDIR_PARAM_0)
        return remote ? "1" : "0";
    if (kd == KEYDIR_PARAM_1)
        return remote ? "0" : "1";
    return nullptr;
}

// The outputs start at the null names and 0 bits, which is what remains for a cipher or digest
// that is absent or not defined. On false they may be partly filled: an unknown digest leaves the
// cipher results already set.
bool cfg_key_type_names(const char *ciphername, bool ciphername_defined, const char *authname,
                        bool authname_defined, int keysize, const char **cipher_out,
                        const char **digest_out, int *keysize_bits_out)
{
    *cipher_out = "[null-cipher]";
    *digest_out = "[null-digest]";
    *keysize_bits_out = 0;
    if (ciphername && ciphername_defined) {
        const EVP_CIPHER *c = EVP_get_cipherbyname(ciphername);
        if (!c)
            return false;
        // Looking the name up again through its NID gives one spelling for aliases and letter
        // case. A positive keysize in bytes overrides the cipher's own length, so 16 is reported
        // as 128 bits.
        const char *sn = OBJ_nid2sn(EVP_CIPHER_get_nid(c));
        *cipher_out = sn ? sn : ciphername;
        *keysize_bits_out = (keysize > 0 ? keysize : EVP_CIPHER_get_key_length(c)) * 8;
    }
    if (authname && authname_defined) {
        const EVP_MD *d = EVP_get_digestbyname(authname);
        if (!d)
            return false;
        const char *sn = OBJ_nid2sn(EVP_MD_get_type(d));
        *digest_out = sn ? sn : authname;
    }
    return true;
}

// Route option lists in the layout of net/route.h.
struct route_option_list *cfg_new_route_option_list(int max_routes, struct gc_arena *gc)
{
    struct route_option_list *l;
    ALLOC_OBJ_CLEAR_GC(l, struct route_option_list, gc);
    l->capacity = max_routes;
    // At least one slot is allocated even for a limit of 0, while capacity keeps the real limit
    // and still refuses the first add.
    ALLOC_ARRAY_CLEAR_GC(l->routes, struct route_option, max_routes > 0 ? max_routes : 1, gc);
    return l;
}
struct route_option_list *cfg_clone_route_option_list(const struct route_option_list *src,
                                                      struct gc_arena *gc)
{
    struct route_option_list *l = cfg_new_route_option_list(src->capacity, gc);
    cfg_copy_route_option_list(l, src);
    return l;
}
void cfg_copy_route_option_list(struct route_option_list *dest, const struct route_option_list *src)
{
    dest->flags = src->flags;
    // The destination keeps its own capacity, and entries beyond it are left out: 10 routes copied
    // into a list of 4 leave n at 4. The entries are copied shallowly, so both lists point at the
    // same strings.
    dest->n = min_int(src->n, dest->capacity);
    for (int i = 0; i < dest->n; ++i)
        dest->routes[i] = src->routes[i];
}
void cfg_add_route_to_option_list(struct route_option_list *l, const char *network,
                                  const char *netmask, const char *gateway, const char *metric)
{
    // The store below has no bounds check of its own and relies on this fatal message not
    // returning.
    if (l->n >= l->capacity)
        msg(LOGF_FATAL,
            "Corvane ROUTE: cannot add more than %d routes -- please increase the max-routes "
            "option in the client configuration file",
            l->capacity);
    // Only the pointers are stored, so the strings must outlive the list.
    l->routes[l->n++] = route_option{network, netmask, gateway, metric};
}

int cfg_route_option_count(const struct route_option_list *l)
{
    return l ? l->n : 0;
}
const char *cfg_route_option_network(const struct route_option_list *l, int i)
{
    return (l && i >= 0 && i < l->n) ? l->routes[i].network : nullptr;
}

static const char *dotted(in_addr_t a, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(16, gc);
    buf_printf(&out, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return BSTR(&out);
}

const char *cfg_ifconfig_options_string(const struct tuntap *tt, const char *dev,
                                        const char *dev_type, int topology, const char *local,
                                        const char *remote_netmask, bool remote, bool disable,
                                        struct gc_arena *gc)
{
    int type;
    bool setup;
    in_addr_t l = 0;
    in_addr_t r = 0;
    // A device record overrides the type and topology arguments. Without one, both strings must
    // parse as numeric addresses, or setup stays false and the result is empty.
    if (tt) {
        type = tt->type;
        topology = tt->topology;
        setup = tt->did_ifconfig_setup;
        l = tt->local;
        r = tt->remote_netmask;
    } else {
        struct in_addr a;
        type = cfg_dev_type_enum(dev, dev_type);
        setup = false;
        if (local && remote_netmask && inet_aton(local, &a)) {
            l = ntohl(a.s_addr);
            if (inet_aton(remote_netmask, &a)) {
                r = ntohl(a.s_addr);
                setup = true;
            }
        }
    }
    if (!setup || disable)
        return "";
    struct buffer out = alloc_buf_gc(64, gc);
    if (type == DEV_TYPE_TAP || (type == DEV_TYPE_TUN && topology == TOPOLOGY_SUBNET))
        buf_printf(&out, "%s %s", dotted(l & r, gc), dotted(r, gc));
    else if (type == DEV_TYPE_TUN)
        buf_printf(&out, "%s %s", dotted(remote ? l : r, gc), dotted(remote ? r : l, gc));
    else
        buf_printf(&out, "[undef]");
    return BSTR(&out);
}
