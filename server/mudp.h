// The server's UDP loop: every client shares the top context's one socket and
// tun device; a datagram's sender address picks its client, and a new sender
// is vetted before a client instance is made for it.
#pragma once

struct context;
struct multi_context;
struct multi_instance;

// The server's main loop over UDP; returns when a signal ends the server.
void tunnel_server_udp(struct context *top);
void tunnel_server_udp_single_threaded(struct context *top);

// The client of the datagram in m->top.c2.buf, made if the sender is new and
// admitted; NULL if none.
struct multi_instance *multi_get_create_instance_udp(struct multi_context *m);

// Serves one wait result of the top context.
void multi_process_io_udp(struct multi_context *m);

// The WANT_* request word of the next wait.
unsigned int p2mp_iow_flags(const struct multi_context *m);

// Writes the next link packet: the pending client's, else the next broadcast item.
void multi_process_outgoing_link(struct multi_context *m, unsigned int mpp_flags);

// Called right after every read; nothing to release in one thread.
inline void multi_release_io_lock(struct multi_context *m) { (void)m; }
