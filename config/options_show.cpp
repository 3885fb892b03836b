// The settings dump: one line per setting at verbosity 4. Members holding
// inline material or secrets are never shown; file members of an inline block
// show the inline marker.
#include "config/options.h"

#include "core/error.h"
#include "core/plugin.h"
#include "net/route.h"

// Writes the options record to the log as name and value lines, using macros that take the printed
// name from the member's own source name. show_settings is the entry point for the full dump: it
// prints the general settings, hands the connection profiles to their own functions near the
// start, and finishes with the client-server settings. The connection path goes from the list to
// one entry and on to its proxy options, if it has them. The options are only read, through const
// pointers.
#define SHOW_PARM(name, value, format) msg(LOGF_SHOW_SETTINGS, "  " #name " = " format, (value))
// These macros read whatever variable named o is in scope, so each function that uses them must
// name its record o. The argument is macro-expanded before SHOW_PARM turns it into text, so a
// member sharing its name with a macro would be printed under the expansion. A null string shows
// as [UNDEF] in quotes.
#define SHOW_STR(var) SHOW_PARM(var, (o->var ? o->var : "[UNDEF]"), "'%s'")
// The cast makes the value match %d whatever the member's integer or enum type, so values outside
// the range of int do not print faithfully.
#define SHOW_INT(var) SHOW_PARM(var, (int)o->var, "%d")
// Tests for non-zero only, so a pointer or count passed here shows whether it is set, not what it
// holds.
#define SHOW_BOOL(var) SHOW_PARM(var, (o->var ? "ENABLED" : "DISABLED"), "%s")
// Also needs a gc_arena named gc in the calling function, which must stay alive until the message
// has been written.
#define SHOW_ADDR(var) SHOW_PARM(var, print_in_addr_t(o->var, 0, &gc), "%s")

// Here o is the proxy record, so the same macros print its members. The BEGIN and END lines set
// the block apart inside the connection entry that contains it.
void show_http_proxy_options(const struct http_proxy_options *o)
{
    msg(LOGF_SHOW_SETTINGS, "BEGIN http_proxy");
    SHOW_STR(server);
    SHOW_INT(port);
    SHOW_STR(auth_method_string);
    SHOW_STR(auth_file);
    SHOW_BOOL(retry);
    SHOW_INT(timeout);
    SHOW_STR(http_version);
    SHOW_STR(user_agent);
    msg(LOGF_SHOW_SETTINGS, "END http_proxy");
}

void show_connection_entry(const struct connection_entry *o)
{
    // Written without a macro because the protocol number is first turned into its name.
    msg(LOGF_SHOW_SETTINGS, "  proto = %s", proto2ascii(o->proto, false));
    SHOW_STR(local);
    SHOW_INT(local_port);
    SHOW_STR(remote);
    SHOW_INT(remote_port);
    SHOW_BOOL(remote_float);
    SHOW_BOOL(bind_defined);
    SHOW_BOOL(bind_local);
    SHOW_INT(connect_retry_seconds);
    SHOW_INT(connect_timeout);
    SHOW_INT(connect_retry_max);
    // The proxy record is optional, and its block is left out when the pointer is null.
    if (o->http_proxy_options)
        show_http_proxy_options(o->http_proxy_options);
    SHOW_STR(socks_proxy_server);
    SHOW_INT(socks_proxy_port);
    SHOW_BOOL(socks_proxy_retry);
}

// The entry embedded in the options comes first as the default, then the list entries numbered
// from 0. A null list is accepted, so with two list entries the headings read [default], [0] and
// [1].
void show_connection_entries(const struct options *o)
{
    msg(LOGF_SHOW_SETTINGS, "Connection profiles [default]:");
    show_connection_entry(&o->ce);
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i) {
            msg(LOGF_SHOW_SETTINGS, "Connection profiles [%d]:", i);
            show_connection_entry(o->connection_list->array[i]);
        }
    }
    msg(LOGF_SHOW_SETTINGS, "Connection profiles END");
}

void show_p2mp_parms(const struct options *o)
{
    // Holds the address strings made by SHOW_ADDR. They pile up until the end of the function, so
    // a new early return would have to free the arena too.
    struct gc_arena gc = gc_new();
    SHOW_ADDR(server_network);
    SHOW_ADDR(server_netmask);
    SHOW_ADDR(server_bridge_ip);
    SHOW_ADDR(server_bridge_netmask);
    SHOW_ADDR(server_bridge_pool_start);
    SHOW_ADDR(server_bridge_pool_end);
    // Disabled entries stay linked in the list but are skipped, so the dump shows just the options
    // whose enable flag is set, in list order.
    for (const struct push_entry *e = o->push_list.head; e; e = e->next)
        if (e->enable)
            msg(LOGF_SHOW_SETTINGS, "  push_entry = '%s'", e->option);
    SHOW_BOOL(ifconfig_pool_defined);
    SHOW_ADDR(ifconfig_pool_start);
    SHOW_ADDR(ifconfig_pool_end);
    SHOW_ADDR(ifconfig_pool_netmask);
    SHOW_STR(ifconfig_pool_persist_filename);
    SHOW_INT(ifconfig_pool_persist_refresh_freq);
    SHOW_INT(n_bcast_buf);
    SHOW_INT(tcp_queue_limit);
    SHOW_INT(real_hash_size);
    SHOW_INT(virtual_hash_size);
    SHOW_STR(client_connect_script);
    SHOW_STR(learn_address_script);
    SHOW_STR(client_disconnect_script);
    SHOW_STR(client_config_dir);
    SHOW_BOOL(ccd_exclusive);
    SHOW_STR(tmp_dir);
    SHOW_BOOL(push_ifconfig_defined);
    SHOW_ADDR(push_ifconfig_local);
    SHOW_ADDR(push_ifconfig_remote_netmask);
    SHOW_BOOL(enable_c2c);
    SHOW_BOOL(duplicate_cn);
    SHOW_INT(cf_max);
    SHOW_INT(cf_per);
    SHOW_INT(max_clients);
    SHOW_INT(max_routes_per_client);
    SHOW_STR(auth_user_pass_verify_script);
    SHOW_BOOL(auth_user_pass_verify_script_via_file);
    SHOW_INT(ssl_flags);
    SHOW_BOOL(client);
    SHOW_BOOL(pull);
    SHOW_STR(auth_user_pass_file);
    // Must follow the last SHOW_ADDR, since the strings it prints live in this arena.
    gc_free(&gc);
}

// There is no arena in this function, so SHOW_ADDR cannot be used here as it stands; address
// members are printed by show_p2mp_parms, which sets one up. When adding an option, choose the
// macro by the member's type, as SHOW_STR needs a character pointer.
void show_settings(const struct options *o)
{
    msg(LOGF_SHOW_SETTINGS, "Current Parameter Settings:");
    SHOW_STR(config);
    SHOW_INT(mode);
    SHOW_BOOL(show_ciphers);
    SHOW_BOOL(show_digests);
    SHOW_BOOL(show_engines);
    SHOW_BOOL(genkey);
    SHOW_STR(key_pass_file);
    SHOW_BOOL(show_tls_ciphers);

    show_connection_entries(o);

    SHOW_BOOL(remote_random);
    SHOW_STR(ipchange);
    SHOW_STR(dev);
    SHOW_STR(dev_type);
    SHOW_STR(dev_node);
    SHOW_STR(lladdr);
    SHOW_INT(topology);
    SHOW_BOOL(tun_ipv6);
    SHOW_STR(ifconfig_local);
    SHOW_STR(ifconfig_remote_netmask);
    SHOW_BOOL(ifconfig_noexec);
    SHOW_BOOL(ifconfig_nowarn);
    SHOW_INT(shaper);
    SHOW_INT(tun_mtu);
    SHOW_BOOL(tun_mtu_defined);
    SHOW_INT(link_mtu);
    SHOW_BOOL(link_mtu_defined);
    SHOW_INT(tun_mtu_extra);
    SHOW_BOOL(tun_mtu_extra_defined);
    SHOW_INT(fragment);
    SHOW_INT(mtu_discover_type);
    SHOW_INT(mtu_test);
    SHOW_BOOL(mlock);
    SHOW_INT(keepalive_ping);
    SHOW_INT(keepalive_timeout);
    SHOW_INT(inactivity_timeout);
    SHOW_INT(ping_send_timeout);
    SHOW_INT(ping_rec_timeout);
    SHOW_INT(ping_rec_timeout_action);
    SHOW_BOOL(ping_timer_remote);
    SHOW_INT(remap_sigusr1);
    SHOW_INT(explicit_exit_notification);
    SHOW_BOOL(persist_tun);
    SHOW_BOOL(persist_local_ip);
    SHOW_BOOL(persist_remote_ip);
    SHOW_BOOL(persist_key);
    SHOW_INT(mssfix);
    SHOW_BOOL(passtos);
    SHOW_INT(resolve_retry_seconds);
    SHOW_STR(username);
    SHOW_STR(groupname);
    SHOW_STR(chroot_dir);
    SHOW_STR(cd_dir);
    SHOW_STR(writepid);
    SHOW_STR(up_script);
    SHOW_STR(down_script);
    SHOW_BOOL(down_pre);
    SHOW_BOOL(up_restart);
    SHOW_BOOL(up_delay);
    SHOW_BOOL(daemon);
    SHOW_INT(inetd);
    SHOW_BOOL(log);
    SHOW_BOOL(suppress_timestamps);
    SHOW_INT(nice);
    SHOW_INT(verbosity);
    SHOW_INT(mute);
    SHOW_INT(gremlin);
    SHOW_STR(status_file);
    SHOW_INT(status_file_version);
    SHOW_INT(status_file_update_freq);
    SHOW_BOOL(occ);
    SHOW_INT(rcvbuf);
    SHOW_INT(sndbuf);
    SHOW_INT(sockflags);
    SHOW_BOOL(fast_io);
    SHOW_INT(lzo);
    SHOW_STR(route_script);
    SHOW_STR(route_default_gateway);
    SHOW_INT(route_default_metric);
    SHOW_BOOL(route_noexec);
    SHOW_INT(route_delay);
    SHOW_INT(route_delay_window);
    SHOW_BOOL(route_delay_defined);
    SHOW_BOOL(route_nopull);
    SHOW_BOOL(route_gateway_via_dhcp);
    SHOW_INT(max_routes);
    SHOW_BOOL(allow_pull_fqdn);
    // The route list is a pointer that may be null, so it is tested before its own printer is
    // called at the same log level.
    if (o->routes)
        print_route_options(o->routes, LOGF_SHOW_SETTINGS);

    SHOW_STR(management_addr);
    SHOW_INT(management_port);
    SHOW_STR(management_user_pass);
    SHOW_INT(management_log_history_cache);
    SHOW_INT(management_echo_buffer_size);
    SHOW_STR(management_write_peer_info_file);
    SHOW_STR(management_client_user);
    SHOW_STR(management_client_group);
    SHOW_INT(management_flags);
    // The plugin list is optional in the same way and adds no lines when absent.
    if (o->plugin_list)
        plugin_option_list_print(o->plugin_list, LOGF_SHOW_SETTINGS);

    SHOW_STR(shared_secret_file);
    SHOW_INT(key_direction);
    SHOW_BOOL(ciphername_defined);
    SHOW_STR(ciphername);
    SHOW_BOOL(authname_defined);
    SHOW_STR(authname);
    SHOW_STR(prng_hash);
    SHOW_INT(prng_nonce_secret_len);
    SHOW_INT(keysize);
    SHOW_BOOL(engine);
    SHOW_BOOL(replay);
    SHOW_BOOL(mute_replay_warnings);
    SHOW_INT(replay_window);
    SHOW_INT(replay_time);
    SHOW_STR(packet_id_file);
    SHOW_BOOL(use_iv);
    SHOW_BOOL(test_crypto);
    SHOW_BOOL(tls_server);
    SHOW_BOOL(tls_client);
    SHOW_INT(key_method);
    SHOW_STR(ca_file);
    SHOW_STR(ca_path);
    SHOW_STR(dh_file);
    SHOW_STR(cert_file);
    SHOW_STR(priv_key_file);
    SHOW_STR(pkcs12_file);
    SHOW_STR(cipher_list);
    SHOW_STR(tls_verify);
    SHOW_STR(tls_export_cert);
    SHOW_STR(tls_remote);
    SHOW_STR(crl_file);
    SHOW_INT(ns_cert_type);
    // The printed name is the source text, "remote_cert_ku[i]", for each slot, so the order of the
    // lines is what tells the index. All MAX_PARMS slots are printed, unused ones included.
    for (int i = 0; i < MAX_PARMS; ++i)
        SHOW_INT(remote_cert_ku[i]);
    SHOW_STR(remote_cert_eku);
    SHOW_INT(tls_timeout);
    SHOW_INT(renegotiate_bytes);
    SHOW_INT(renegotiate_packets);
    SHOW_INT(renegotiate_seconds);
    SHOW_INT(handshake_window);
    SHOW_INT(transition_window);
    SHOW_BOOL(single_session);
    SHOW_BOOL(push_peer_info);
    SHOW_BOOL(tls_exit);
    SHOW_STR(tls_auth_file);
    // Stops at the first null provider, so a provider stored after a gap would not be shown. The
    // bound comes first in the test to keep the read inside the array when every slot is filled.
    for (int i = 0; i < MAX_PARMS && o->pkcs11_providers[i]; ++i)
        SHOW_PARM(pkcs11_providers, o->pkcs11_providers[i], "%s");
    // Unlike the providers, this and the next two loops print all MAX_PARMS slots, so there can be
    // more of these lines than provider lines. Match them to providers by position.
    for (int i = 0; i < MAX_PARMS; ++i)
        SHOW_PARM(pkcs11_protected_authentication,
                  o->pkcs11_protected_authentication[i] ? "ENABLED" : "DISABLED", "%s");
    // Printed as eight hex digits with leading zeros, so a value of 5 reads 00000005.
    for (int i = 0; i < MAX_PARMS; ++i)
        SHOW_PARM(pkcs11_private_mode, o->pkcs11_private_mode[i], "%08x");
    for (int i = 0; i < MAX_PARMS; ++i)
        SHOW_PARM(pkcs11_cert_private, o->pkcs11_cert_private[i] ? "ENABLED" : "DISABLED",
                  "%s");
    SHOW_INT(pkcs11_pin_cache_period);
    SHOW_STR(pkcs11_id);
    SHOW_BOOL(pkcs11_id_management);

    show_p2mp_parms(o);
}
