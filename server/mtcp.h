// The server's TCP loop: one listening socket, one socket per client, and one
// persistent event set in which all of them stay registered. Each event
// starts a chain of actions that moves one packet at a time between a client
// socket and the shared tun device until nothing is left to do.
#pragma once

#include "core/event.h"

struct context;
struct multi_context;
struct multi_instance;

// Event cookies of the fixed sources; a client socket's cookie is its
// struct multi_instance (any value of 16 or more).
inline constexpr uintptr_t EVENT_ARG_LISTEN = 1;
inline constexpr uintptr_t EVENT_ARG_TUN = 2;
inline constexpr uintptr_t EVENT_ARG_SIGNAL = 3;
inline constexpr uintptr_t EVENT_ARG_MANAGEMENT = 4;
inline constexpr uintptr_t EVENT_ARG_MIN_INSTANCE = 16;

// Actions of a chain.
inline constexpr int TA_UNDEF = 0;
inline constexpr int TA_SOCKET_READ = 1;
inline constexpr int TA_SOCKET_READ_RESIDUAL = 2;
inline constexpr int TA_SOCKET_WRITE = 3;
inline constexpr int TA_SOCKET_WRITE_READY = 4;
inline constexpr int TA_SOCKET_WRITE_DEFERRED = 5;
inline constexpr int TA_TUN_READ = 6;
inline constexpr int TA_TUN_WRITE = 7;
inline constexpr int TA_INITIAL = 8;
inline constexpr int TA_TIMEOUT = 9;
inline constexpr int TA_TUN_WRITE_TIMEOUT = 10;

// Event state of the TCP server (one per server run).
struct multi_tcp {
    struct event_set *es;          // persistent registrations
    struct event_set_return *esr;  // maxevents results
    int n_esr;                     // results of the current wait still to serve
    int maxevents;
    unsigned int tun_rwflags;               // tun interest last registered
    unsigned int management_persist_flags;  // management interest last registered
    time_t listen_rest_until;               // listening socket unwatched until then; 0 when watched
};

// Descriptors the room for TCP clients keeps free beyond the clients'
// sockets, for what one client's set-up may hold at once: the file a step
// opens (the CRL re-read, its client-config-dir file, a client-connect or
// credentials temporary file, a return file), an auth control file a deferred
// plug-in writes meanwhile, a script's or plug-in's pipe pair, and a status or
// pool persist rewrite falling due meanwhile. A new connection is accepted
// only while its socket and these fit.
inline constexpr int MTCP_SETUP_DESCRIPTORS = 1 + 1 + 2 + 1;

// Name of an action for the debug log; "?" for an unknown code.
const char *pract(int action);

// The server's main loop over TCP; returns when a signal ends the server.
void tunnel_server_tcp(struct context *top);

// Event state for maxevents clients; lowers *maxclients to what the set can watch.
struct multi_tcp *multi_tcp_init(int maxevents, int *maxclients);
// Warns when the descriptor limit would refuse TCP clients before maxclients
// are connected; the clients the limit leaves room for beside the reserve for
// their set-up, -1 when it cannot bind.
int multi_tcp_check_descriptor_limit(int maxclients);
void multi_tcp_free(struct multi_tcp *mtcp);

// Per-client state of an accepted connection: deferred queue and real address.
bool multi_tcp_instance_specific_init(struct multi_context *m, struct multi_instance *mi);
void multi_tcp_instance_specific_free(struct multi_instance *mi);
// Drops the loop's references to a client that is being closed.
void multi_tcp_dereference_instance(struct multi_tcp *mtcp, struct multi_instance *mi);
// Removes one descriptor from the event set (the management socket going away).
void multi_tcp_delete_event(struct multi_tcp *mtcp, event_t event);

// Inside the loop.
struct multi_instance *multi_create_instance_tcp(struct multi_context *m);
int multi_tcp_wait(const struct context *c, struct multi_tcp *mtcp);
void multi_tcp_process_io(struct multi_context *m);
void multi_tcp_action(struct multi_context *m, struct multi_instance *mi, int action, bool poll);
int multi_tcp_wait_lite(struct multi_context *m, struct multi_instance *mi, int action, int *tun_input_pending);
struct multi_instance *multi_tcp_dispatch(struct multi_context *m, struct multi_instance *mi, int action);
int multi_tcp_post(struct multi_context *m, struct multi_instance *mi, int action);
struct context *multi_tcp_context(struct multi_context *m, struct multi_instance *mi);
void multi_tcp_set_global_rw_flags(struct multi_context *m, struct multi_instance *mi);
// True when nothing was to be sent, else the post-processing result.
bool multi_tcp_process_outgoing_link(struct multi_context *m, bool defer, unsigned int mpp_flags);
bool multi_tcp_process_outgoing_link_ready(struct multi_context *m, struct multi_instance *mi,
                                           unsigned int mpp_flags);
