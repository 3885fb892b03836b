// Private to the configuration units: the services of the lower subsystems that
// the options code calls. Where a service's own header is in the tree it is used;
// until then a small stand-in of the same behaviour keeps the options code whole.
#pragma once

#include <arpa/inet.h>
#include <cctype>

#include "core/syshead.h"
#include "core/buffer.h"

#include "core/env_set.h"
#include "crypto/crypto.h"
#include "net/route.h"
#include "net/socket.h"
#include "net/tun.h"

// Stand-ins for services whose implementations are not in the tree yet; each
// behaves as the service's own declaration says.
bool cfg_proto_is_tcp(int proto);
bool cfg_netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits);
int cfg_dev_type_enum(const char *dev, const char *dev_type);
const char *cfg_dev_type_string(const char *dev, const char *dev_type);
int cfg_ascii2keydirection(int msglevel, const char *str);
const char *cfg_keydirection2ascii(int kd, bool remote);

// The device's address text of the options compatibility string (empty when
// there is none); from the device record, or from the options when tt is NULL.
const char *cfg_ifconfig_options_string(const struct tuntap *tt, const char *dev,
                                        const char *dev_type, int topology, const char *local,
                                        const char *remote_netmask, bool remote, bool disable,
                                        struct gc_arena *gc);

// The cipher and digest of the data channel by their crypto library short names;
// false when a name is not known.
bool cfg_key_type_names(const char *ciphername, bool ciphername_defined, const char *authname,
                        bool authname_defined, int keysize, const char **cipher_out,
                        const char **digest_out, int *keysize_bits_out);

// The route option list.
struct route_option_list *cfg_new_route_option_list(int max_routes, struct gc_arena *gc);
struct route_option_list *cfg_clone_route_option_list(const struct route_option_list *src,
                                                      struct gc_arena *gc);
void cfg_copy_route_option_list(struct route_option_list *dest,
                                const struct route_option_list *src);
void cfg_add_route_to_option_list(struct route_option_list *l, const char *network,
                                  const char *netmask, const char *gateway, const char *metric);

// Number of routes in a route option list (0 for NULL), and route i's network word.
int cfg_route_option_count(const struct route_option_list *l);
const char *cfg_route_option_network(const struct route_option_list *l, int i);
