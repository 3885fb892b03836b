// The point-to-point event loop: one pass is pre_select, io_wait, process_io.
// The packet road in both directions (device -> link, link -> device), the
// per-pass gates, the coarse one-second timers, the wait jitter, and the
// control-channel strings and timed checks the gates call.
//
// Each direction holds at most one packet: c2.to_link and c2.to_tun. While a
// queue is full its source is not read, so nothing is dropped for want of room.
#pragma once

#include "core/buffer.h"
#include "core/integer.h"

struct context;
struct link_socket_info;
struct link_socket_actual;
struct gc_arena;

// Longest wait of one pass: seven days.
inline constexpr int MAX_WAIT_SEC = 604800;

// Wait request word (argument of io_wait).
inline constexpr unsigned int WANT_TUN_WRITE = 0x1;
inline constexpr unsigned int WANT_LINK_WRITE = 0x2;
inline constexpr unsigned int WANT_TUN_READ = 0x4;
inline constexpr unsigned int WANT_LINK_READ = 0x8;
inline constexpr unsigned int WANT_SHAPER = 0x10;
inline constexpr unsigned int WANT_RESIDUAL_CHECK = 0x20;
inline constexpr unsigned int WANT_FRAG_HOLD = 0x40;
inline constexpr unsigned int WANT_LINK_WRITE_QUEUED = 0x80;
inline constexpr unsigned int WANT_TUN_READ_FORCED = 0x100;
inline constexpr unsigned int WANT_SIGNAL = 0x200;

// Wait result word (c2.event_set_status): the event set's ready flags shifted
// by the count of the source (link 0, tun 2, error 4, management 6).
inline constexpr unsigned int READY_LINK_READ = 0x1;
inline constexpr unsigned int READY_LINK_WRITE = 0x2;
inline constexpr unsigned int READY_TUN_READ = 0x4;
inline constexpr unsigned int READY_TUN_WRITE = 0x8;
inline constexpr unsigned int READY_ERROR = 0x10;
inline constexpr unsigned int READY_TIMEOUT = 0x20;
inline constexpr unsigned int READY_MGMT_READ = 0x40;
inline constexpr unsigned int READY_MGMT_WRITE = 0x80;

// Process-wide byte counters of the link (read by the statistics output).
extern uint64_t link_read_bytes_global;
extern uint64_t link_write_bytes_global;

// One pass of the loop.
void pre_select(struct context *c);
void io_wait_dowork(struct context *c, unsigned int flags);
void process_io(struct context *c);
// The batching under a pass, for the loops that dispatch their own I/O: the
// tail of a TCP packet, or the datagrams of a batch, that the socket took
// only in part go out before anything else; and at the end of a pass the
// link's batch goes out once no packet cut from the device read that filled
// it is left, nor is a link packet queued (link_queued) that would join it.
void flush_link_tail(struct context *c);
void flush_link_batch(struct context *c, bool link_queued);

// Passes that segments held for the device may wait for more of their flow.
inline constexpr int TUN_HELD_PASSES_MAX = 128;
// The one place where segments held for the device (write_tun_or_hold)
// leave, run by io_wait at the start of every pass. They wait only while more
// of the link may be right behind them: while they are held the wait only
// polls (a zero timeout), and they go out at the first pass after a read or a
// poll that found the link idle, and after TUN_HELD_PASSES_MAX passes at the
// latest, whatever arrives meanwhile. A failed write of them is reported as
// the failed device write it is; a device too full for them keeps them, and
// the pass waits for its writability as for a queued packet. The request word
// for the pass.
unsigned int tun_held_pass(struct context *c, unsigned int flags);

// Timers and jitter (the gates themselves are in forward-inline.h).
void check_coarse_timers_dowork(struct context *c);
void process_coarse_timers(struct context *c);
void check_timeout_random_component_dowork(struct context *c);
// "I/O WAIT %s|%s|%s|%s %s" in the arena.
const char *wait_status_string(struct context *c, struct gc_arena *gc);
void show_wait_status(struct context *c);

// Device -> link.
void read_incoming_tun(struct context *c);
void process_incoming_tun(struct context *c);
// The single way onto the data channel: c2.buf becomes the packet in c2.to_link.
void encrypt_sign(struct context *c, int comp_frag);
// Hands a finished packet to a queue, moving it into storage when it still
// lies in the buffer it was built in.
void buffer_turnover(const uint8_t *orig_buf, struct buffer *dest_stub, struct buffer *src_stub,
                     struct buffer *storage);
void process_outgoing_link(struct context *c);
void socks_preprocess_outgoing_link(struct context *c, struct link_socket_actual **to_addr, int *size_delta);
void link_socket_write_post_size_adjust(int *size, int size_delta, struct buffer *buf);

// Link -> device.
void read_incoming_link(struct context *c);
void process_incoming_link(struct context *c);
void socks_postprocess_incoming_link(struct context *c);
void process_outgoing_tun(struct context *c);

// Control-channel strings and timed checks.
// The TLS state machine pump (gate check_tls), its fatal-error checks on a
// connection-oriented (co) and a datagram (nco) link, and the receiver of
// control-channel text with its dispatch by prefix.
void check_tls_dowork(struct context *c);
void check_tls_errors_co(struct context *c);
void check_tls_errors_nco(struct context *c);
void check_incoming_control_channel_dowork(struct context *c);
// One received control message: NUL-terminated, cleaned of everything not
// printable and of CR and LF, then dispatched by its prefix.
void process_incoming_control_message(struct context *c, struct buffer *buf);
// Sends a text message on the control channel; true without TLS.
bool send_control_channel_string(struct context *c, const char *str, int msglevel);
void check_connection_established_dowork(struct context *c);
void check_add_routes_dowork(struct context *c);
void check_add_routes_action(struct context *c, bool errors);
void check_inactivity_timeout_dowork(struct context *c);
void check_server_poll_timeout_dowork(struct context *c);
// Raises signal after n_seconds ("delayed-exit").
void schedule_exit(struct context *c, int n_seconds, int signal);
void check_scheduled_exit_dowork(struct context *c);
void check_status_file_dowork(struct context *c);
void check_fragment_dowork(struct context *c);

#include "engine/forward-inline.h"
