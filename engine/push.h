// Push and pull of options over the TLS control channel: the client's
// "PUSH_REQUEST" and its handling of "PUSH_REPLY" parts, "AUTH_FAILED" and
// "RESTART"; the server's push reply (split into parts of at most 1024 bytes),
// its refusal and restart messages, and the pruning of pushed routes that
// duplicate a client's own internal routes.
//
// Callers: the control-channel receiver dispatches by prefix ("AUTH_FAILED" to
// receive_auth_failed, "PUSH_" to incoming_push_message, "RESTART" to
// server_pushed_restart); the push-request gate of the loop calls
// check_push_request_dowork; the server calls send_push_reply, send_auth_failed,
// send_restart and remove_iroutes_from_push_route_list.
#pragma once

#include "core/buffer.h"

struct context;
struct options;

// Results of process_incoming_push_msg.
inline constexpr int PUSH_RESULT_ERROR = 0;         // not a valid push message, or applying it failed
inline constexpr int PUSH_RESULT_REQUEST = 1;       // a request was answered with the push reply
inline constexpr int PUSH_RESULT_REPLY = 2;         // a complete reply (last or only part) was applied
inline constexpr int PUSH_RESULT_DEFERRED = 3;      // a request while authentication is not final
inline constexpr int PUSH_RESULT_AUTH_FAILURE = 4;  // a request from a refused client (FAILED or PARTIAL) got "AUTH_FAILED"
inline constexpr int PUSH_RESULT_CONTINUATION = 5;  // a reply part was applied, more follow

// Size of one push reply part and the room kept for its trailing items.
inline constexpr int PUSH_BUNDLE_SIZE = 1024;
inline constexpr int PUSH_BUNDLE_RESERVE = 64;
// Longest "AUTH_FAILED" message, its NUL not counted.
inline constexpr int AUTH_FAILED_MAX_LEN = 1023;

// Client: sends "PUSH_REQUEST"; the result of send_control_channel_string.
int send_push_request(struct context *c);
// Client, when c2.push_request_interval fires: one request, then every 5 s.
void check_push_request_dowork(struct context *c);

// Server: the push reply of c's options and c2 address pair; true when every
// part was sent.
int send_push_reply(struct context *c);
// Server: schedules the client's exit and sends "AUTH_FAILED[,reason]".
void send_auth_failed(struct context *c, const char *client_reason);
// Server: schedules the client's exit and sends "RESTART".
void send_restart(struct context *c);

// Both: a control message beginning "PUSH_".
void incoming_push_message(struct context *c, const struct buffer *buffer);
// Both: the decision on a push message (PUSH_RESULT_*). buffer is not consumed.
int process_incoming_push_msg(struct context *c, const struct buffer *buffer, int honor_received_options,
                              unsigned permission_mask, unsigned *option_types_found);

// Client: "AUTH_FAILED" and "RESTART" from the server.
void receive_auth_failed(struct context *c, const struct buffer *buffer);
void server_pushed_restart(struct context *c, const struct buffer *buffer);

// Server: disables the push-list routes of o equal to one of o's internal
// routes and enables every other entry.
void remove_iroutes_from_push_route_list(struct options *o);

// The builders the senders above use, for callers that want the texts
// themselves. Each reply part is handed to emit in order with its own text
// (a NUL-terminated C string valid only during the call); emit returns false
// to stop. The result is false when emit failed or an option can never fit
// ("--push option is too long").
typedef bool (*push_part_emit_fn)(void *arg, const char *part);
bool build_push_reply(struct context *c, push_part_emit_fn emit, void *arg);
// "AUTH_FAILED" or "AUTH_FAILED,<reason>", cut to AUTH_FAILED_MAX_LEN
// characters, in the arena.
const char *build_auth_failed_message(const char *client_reason, struct gc_arena *gc);
