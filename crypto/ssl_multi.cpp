// The key-state machine, the multi-session control of one peer link, and the
// packet interface through which link packets pass the TLS layer.
#include "crypto/ssl.h"

#include "core/error.h"
#include "core/otime.h"
#include "manage/manage.h"

#include <openssl/err.h>

// ================================================================ key-state machine

int auth_deferred_expire_window(const struct tls_options *o)
{
    // The smaller of the handshake window and half the renegotiation interval. With a window of 60
    // and an interval of 3600 the result is 60; with an interval of 100 it is 50. An interval of 0
    // means no renegotiation by time, so the window stands as it is.
    int ret = o->handshake_window;
    const int r2 = o->renegotiate_seconds / 2;
    if (o->renegotiate_seconds && r2 < ret)
        ret = r2;
    return ret;
}

// Empties the queue that tls_send_payload fills while the key is not yet active. tls_process calls
// this on the step to S_ACTIVE; payload sent later goes straight to TLS, so the order of messages
// is kept.
void flush_payload_buffer(struct tls_multi *multi, struct key_state *ks)
{
    if (!ks->paybuf)
        return;
    struct buffer *b;
    // The entry stays in the list while its bytes are handed to TLS and is popped afterwards; b
    // must not be used past the pop.
    while ((b = buffer_list_peek(ks->paybuf))) {
        key_state_write_plaintext_const(multi, ks, BPTR(b), BLEN(b));
        buffer_list_pop(ks->paybuf);
    }
}

// Retires the current key to the lame duck slot and starts a new one in its place, within the same
// session. It runs when a local limit is reached in tls_process or when the peer asks for it in
// tls_pre_decrypt. Both callers hold pointers to the slots, which name different keys after the
// call.
void key_state_soft_reset(struct tls_session *session)
{
    struct key_state *ks = &session->key[KS_CURRENT];
    struct key_state *ks_lame = &session->key[KS_LAME_DUCK];
    // Set before the struct is copied, so the deadline travels with the old key into the lame duck
    // slot.
    ks->must_die = now + session->opt->transition_window;
    // The previous lame duck has to go first: the assignment below overwrites its pointers, and
    // what they own could no longer be released.
    key_state_free(ks_lame, false);
    *ks_lame = *ks;
    // After the assignment both slots hold the same pointers, and the lame duck is their owner.
    // The current slot is therefore initialised and not freed, which would release what the lame
    // duck still uses.
    key_state_init(session, ks);
    // The new key talks to the same peer. Without its session id tls_pre_decrypt could not route
    // the peer's packets here, and without the address tls_multi_process would skip the session.
    ks->session_id_remote = ks_lame->session_id_remote;
    ks->remote_addr = ks_lame->remote_addr;
}

// Hands a control packet to the link as a copy in the multi's own buffer, with
// the same head room for what the link puts in front. The key state that made
// it may be freed before the packet is sent: in this very pass when the
// untrusted session is promoted over the active one or the lame duck expires,
// or in a later pass while the link cannot take the packet yet.
static void to_link_own_copy(struct tls_multi *multi, const struct buffer *src, struct buffer *to_link)
{
    // to_link ends up as a struct copy that points into this buffer's storage. The buffer must not
    // be refilled until the link has taken the packet, which is why tls_process makes a packet
    // only while to_link->len is 0.
    struct buffer *own = &multi->to_link_buf;
    ASSERT(buf_init(own, src->offset));
    ASSERT(buf_copy(own, src));
    *to_link = *own;
}

// The key has the peer's key-method message (server: S_SENT_KEY comes after S_GOT_KEY).
static inline bool ks_has_peer_key(const struct tls_options *opt, const struct key_state *ks)
{
    // States are compared as numbers, so the order of the enumerators matters. The server goes
    // from S_GOT_KEY on to S_SENT_KEY, and its lower threshold keeps the key counted after that
    // step.
    return ks->state >= (opt->server ? S_GOT_KEY - 1 : S_GOT_KEY);
}

// Drives the session's current key as far as it can go in one call. A client passes S_START,
// S_SENT_KEY, S_GOT_KEY and S_ACTIVE; a server gets the peer's key before it sends its own. At
// most one packet is put in to_link. True asks for another pass soon; a failure returns false and
// leaves S_ERROR, which tls_multi_process must clear before the next call.
bool tls_process(struct tls_multi *multi, struct tls_session *session, struct buffer *to_link,
                 struct link_socket_actual **to_link_addr, struct link_socket_info *to_link_socket_info,
                 interval_t *wakeup)
{
    struct gc_arena gc = gc_new();
    struct buffer *buf;
    bool state_change = false;
    bool active = false;
    struct key_state *ks = &session->key[KS_CURRENT];
    struct key_state *ks_lame = &session->key[KS_LAME_DUCK];
    const struct tls_options *o = session->opt;

    ASSERT(ks->state != S_UNDEF && ks->state != S_ERROR && session_id_defined(&session->session_id));

    // Only a key that finished its negotiation is renewed. A limit of 0 switches off the time,
    // byte or packet test; the packet id test has no switch, since ids must not repeat under one
    // key. A key established at 1000 with an interval of 3600 is renewed from 4600 on. The
    // counters cover both directions, as tls_pre_decrypt and tls_post_encrypt both add to them.
    if (ks->state >= S_ACTIVE &&
        ((o->renegotiate_seconds && now >= ks->established + o->renegotiate_seconds) ||
         (o->renegotiate_bytes && ks->n_bytes >= (uint64_t)o->renegotiate_bytes) ||
         (o->renegotiate_packets && ks->n_packets >= (uint64_t)o->renegotiate_packets) ||
         packet_id_close_to_wrapping(&ks->packet_id.send))) {
        msg(LOGF_TLS_STATE, "TLS: soft reset sec=%d bytes=%llu/%d pkts=%llu/%d",
            (int)(ks->established + o->renegotiate_seconds - now), (unsigned long long)ks->n_bytes,
            o->renegotiate_bytes, (unsigned long long)ks->n_packets, o->renegotiate_packets);
        // ks points to the slot and not to the key, so from here on it names the new key, and the
        // loop below starts its negotiation in this same call.
        key_state_soft_reset(session);
    }

    // Comes after the soft reset, so a key retired just now is already looked at in this pass.
    if (lame_duck_must_die(session, wakeup)) {
        key_state_free(ks_lame, true);
        msg(LOGF_TLS_STATE, "TLS: tls_process: killed expiring key");
    }

    // A step can make another one possible, such as ciphertext read from TLS that can then be
    // sent. The rounds go on until one changes nothing or a packet has been made for the link.
    do {
        update_time();
        msg(LOGF_DEBUG9, "TLS: tls_process: chg=%d ks=%s lame=%s to_link->len=%d wakeup=%d", state_change,
            state_name(ks->state), state_name(ks_lame->state), to_link->len, *wakeup);
        state_change = false;

        if (ks->state == S_INITIAL) {
            // The first packet carries only its opcode, so the buffer is queued empty. Without a
            // free buffer the key stays in S_INITIAL.
            buf = reliable_get_buf_output_sequenced(ks->send_reliable);
            if (buf) {
                ks->must_negotiate = now + o->handshake_window;
                // Also the time from which tls_pre_encrypt prefers this key over an older one.
                ks->auth_deferred_expire = now + auth_deferred_expire_window(o);
                reliable_mark_active_outgoing(ks->send_reliable, buf, ks->initial_opcode);
                ks->state = S_PRE_START;
                state_change = true;
                msg(LOGF_DEBUG9, "TLS: Initial Handshake, sid=%s", session_id_print(&session->session_id, &gc));
                if (management && ks->initial_opcode != P_CONTROL_SOFT_RESET_V1)
                    management_set_state(management, MGMT_STATE_WAIT, nullptr, 0, 0);
            }
        }

        // A key still short of S_ACTIVE at its deadline fails; one that got there moves on to
        // S_NORMAL_OP.
        if (now >= ks->must_negotiate) {
            if (ks->state < S_ACTIVE) {
                msg(LOGF_TLS_ERRORS,
                    "TLS Error: TLS key negotiation failed to occur within %d seconds (check your network "
                    "connectivity)",
                    o->handshake_window);
                goto error;
            }
            msg(LOGF_DEBUG8, "STATE S_NORMAL_OP");
            ks->state = S_NORMAL_OP;
            // Zero tells the wakeup code below that no deadline is left. The test above then holds
            // on every later round, which merely sets S_NORMAL_OP again.
            ks->must_negotiate = 0;
        }

        // Waits until the peer has acknowledged the reset and the acknowledgements owed to it have
        // gone out. Only then may key messages flow.
        if (ks->state == S_PRE_START && reliable_empty(ks->send_reliable) && reliable_ack_empty(ks->rec_ack)) {
            ks->state = S_START;
            state_change = true;
            msg(LOGF_DEBUG8, "STATE S_START");
        }

        // Each side ends in a different state, as the client reads the peer's key last and the
        // server writes its own last. The empty send window shows that the peer has received
        // everything sent so far.
        if (((ks->state == S_GOT_KEY && !o->server) || (ks->state == S_SENT_KEY && o->server)) &&
            reliable_empty(ks->send_reliable) && reliable_ack_empty(ks->rec_ack)) {
            // Starts the clock for renegotiation by time.
            ks->established = now;
            msg(LOGF_DEBUG8, "STATE S_ACTIVE");
            if (check_debug_level(LOGF_TLS_INFO))
                print_details(ks->ssl, "Control Channel:");
            state_change = true;
            ks->state = S_ACTIVE;
            // The link's outgoing address follows this key's peer only now that the negotiation is
            // complete.
            if (to_link_socket_info)
                link_socket_set_outgoing_addr(nullptr, to_link_socket_info, &ks->remote_addr, session->common_name,
                                              o->es);
            flush_payload_buffer(multi, ks);
        }

        // to_link may still hold a packet from another session of this pass or one the link could
        // not take yet; it must not be overwritten. Retransmissions that are due leave by this
        // path too.
        if (to_link->len == 0 && reliable_can_send(ks->send_reliable)) {
            int opcode;
            buf = reliable_send(ks->send_reliable, &opcode);
            ASSERT(buf);
            // A copy: every retransmission builds a fresh header in the same head room.
            struct buffer b = *buf;
            // Acknowledgements that are due ride along in front of the payload, which often saves
            // a packet of their own.
            write_control_auth(session, ks, &b, to_link_addr, opcode, RELIABLE_ACK_MAX_IN_PACKET, true);
            to_link_own_copy(multi, &b, to_link);
            active = true;
            state_change = true;
            msg(LOGF_DEBUG9, "Reliable -> TCP/UDP");
            // to_link holds a single packet, so the call ends its rounds here. active is set, and
            // the steps skipped are taken up in the next pass.
            break;
        }

        // TLS needs its bytes as an unbroken stream, so packets are taken strictly in sequence;
        // one that arrived early waits in the window.
        buf = reliable_get_buf_sequenced(ks->rec_reliable);
        if (buf) {
            int status = 0;
            if (buf->len) {
                status = key_state_write_ciphertext(multi, ks, buf);
                if (status == -1) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: Incoming Ciphertext -> TLS object write error");
                    goto error;
                }
            } else {
                status = 1;  // a reset carries nothing
            }
            // The entry is released only once TLS has taken it. With status 0 it stays in the
            // window and is offered again later.
            if (status == 1) {
                reliable_mark_deleted(ks->rec_reliable, buf, true);
                state_change = true;
                msg(LOGF_DEBUG9, "Incoming Ciphertext -> TLS");
            }
        }

        buf = &ks->plaintext_read_buf;
        // Read only into an empty buffer, so that a message not yet consumed is not overwritten.
        // Before S_ACTIVE the consumer is the key-method code below, afterwards tls_rec_payload.
        if (!buf->len) {
            ASSERT(buf_init(buf, 0));
            const int status = key_state_read_plaintext(multi, ks, buf, TLS_CHANNEL_BUF_SIZE);
            update_time();
            if (status == -1) {
                msg(LOGF_TLS_ERRORS, "TLS Error: TLS object -> incoming plaintext read error");
                goto error;
            }
            if (status == 1) {
                state_change = true;
                msg(LOGF_DEBUG9, "TLS -> Incoming Plaintext");
            }
        }

        buf = &ks->plaintext_write_buf;
        // The client speaks first, right from S_START; the server answers once it has read the
        // client's message. The empty buffer ensures that no earlier message is still waiting for
        // TLS.
        if (!buf->len && ((ks->state == S_START && !o->server) || (ks->state == S_GOT_KEY && o->server))) {
            bool ok;
            if (o->key_method == 1)
                ok = key_method_1_write(buf, session);
            else if (o->key_method == 2)
                ok = key_method_2_write(buf, session);
            else
                ASSERT(0);
            if (!ok)
                goto error;
            state_change = true;
            msg(LOGF_DEBUG8, "STATE S_SENT_KEY");
            ks->state = S_SENT_KEY;
        }

        buf = &ks->plaintext_read_buf;
        // The mirror of the step above: the server reads in S_START, the client after it has sent.
        // A server can thus read in one round and write its answer in the next, since state_change
        // keeps the loop going.
        if (buf->len && ((ks->state == S_SENT_KEY && !o->server) || (ks->state == S_START && o->server))) {
            bool ok;
            if (o->key_method == 1)
                ok = key_method_1_read(buf, session);
            else if (o->key_method == 2)
                ok = key_method_2_read(buf, multi, session);
            else
                ASSERT(0);
            if (!ok)
                goto error;
            state_change = true;
            msg(LOGF_DEBUG8, "STATE S_GOT_KEY");
            ks->state = S_GOT_KEY;
        }

        buf = &ks->plaintext_write_buf;
        if (buf->len) {
            const int status = key_state_write_plaintext(multi, ks, buf);
            if (status == -1) {
                msg(LOGF_TLS_ERRORS, "TLS ERROR: Outgoing Plaintext -> TLS object write error");
                goto error;
            }
            if (status == 1) {
                state_change = true;
                msg(LOGF_DEBUG9, "Outgoing Plaintext -> TLS");
            }
        }

        // Until S_START the send window is kept for the opening packet, so TLS output is not
        // collected before the peer has acknowledged it.
        if (ks->state >= S_START) {
            buf = reliable_get_buf_output_sequenced(ks->send_reliable);
            if (buf) {
                // The limit leaves room for what is added around the ciphertext. With
                // link_mtu_dynamic at 1500 and extra_frame at 100, at most 1400 bytes go into one
                // control packet, and a longer TLS message is spread over several.
                const int status = key_state_read_ciphertext(multi, ks, buf,
                                                             o->frame.link_mtu_dynamic - o->frame.extra_frame);
                if (status == -1) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: Ciphertext -> reliable TCP/UDP transport read error");
                    goto error;
                }
                if (status == 1) {
                    reliable_mark_active_outgoing(ks->send_reliable, buf, P_CONTROL_V1);
                    state_change = true;
                    msg(LOGF_DEBUG9, "Outgoing Ciphertext -> Reliable");
                }
            }
        }
    } while (state_change);

    update_time();

    // Needed only when no other packet is going out: a control packet made above carries
    // acknowledgements itself. Without this step a side with nothing to send would leave the peer
    // retransmitting.
    if (to_link->len == 0 && !reliable_ack_empty(ks->rec_ack)) {
        // Made right in the multi's own buffer: nothing waits in it now.
        buf = &multi->to_link_buf;
        // The head room is needed because the session id, the opcode and the HMAC are all written
        // in front of the acknowledgements.
        ASSERT(buf_init(buf, frame_headroom(&o->frame, 0)));
        write_control_auth(session, ks, buf, to_link_addr, P_ACK_V1, RELIABLE_ACK_MAX_STANDALONE, false);
        *to_link = *buf;
        active = true;
        msg(LOGF_DEBUG9, "Dedicated ACK -> TCP/UDP");
    }

    // wakeup only ever gets smaller here. The nearest of the next retransmission, the negotiation
    // deadline and the next renegotiation decides when the caller returns.
    if (ks->state >= S_INITIAL) {
        compute_earliest_wakeup(wakeup, reliable_send_timeout(ks->send_reliable));
        if (ks->must_negotiate)
            compute_earliest_wakeup(wakeup, (interval_t)(ks->must_negotiate - now));
    }
    if (ks->established && o->renegotiate_seconds)
        compute_earliest_wakeup(wakeup, (interval_t)(ks->established + o->renegotiate_seconds - now));
    // Something is already due. With established at 1000, an interval of 3600 and now at 4600 the
    // wait comes to 0; it is raised to 1 and the caller is told to come back.
    if (*wakeup <= 0) {
        *wakeup = 1;
        active = true;
    }
    msg(LOGF_DEBUG9, "TLS: tls_process: timeout set to %d", *wakeup);
    gc_free(&gc);
    return active;

error:
    // The OpenSSL error queue belongs to the thread, so entries left here could be taken for the
    // failure of a later call on another session.
    ERR_clear_error();
    ks->state = S_ERROR;
    msg(LOGF_TLS_ERRORS, "TLS Error: TLS handshake failed");
    gc_free(&gc);
    return false;
}

// ================================================================ multi-session control

// A plug-in's verdict reaches the daemon only through the key's auth control
// file, read when the status is evaluated. While a key waits for one, the
// instance comes back every second. A renegotiated key's file is then read,
// and a verdict found in it is merged at once rather than at the next poll:
// the peer already sends on that key, and its packets are dropped until the
// verdict is in. A session's first key is left to the poll and to the
// server's check at each pass, so that a refusal still reaches the client in
// the answer to its push request before the instance ends.
static bool auth_control_verdict_arrived(struct tls_multi *multi, interval_t *wakeup)
{
    bool arrived = false;
    // Worked out once before the loop: acf_read_last changes at the first file read, yet the other
    // keys of this pass must still be read. Across passes the files are read at most once per
    // second.
    const bool read = multi->acf_read_last != now;
    for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
        struct key_state *ks = multi->key_scan[i];
        if (!ks->authenticated || !ks->auth_deferred || !ks->auth_control_file ||
            ks->auth_control_status != AUTH_CONTROL_UNDEFINED || now >= ks->auth_deferred_expire)
            continue;
        // Asked for even when the file is not read in this pass; otherwise nothing might wake the
        // instance to look for the verdict.
        compute_earliest_wakeup(wakeup, 1);
        if (read && ks->initial_opcode == P_CONTROL_SOFT_RESET_V1) {
            multi->acf_read_last = now;
            if (key_state_test_auth_control_file(ks) != AUTH_CONTROL_UNDEFINED)
                arrived = true;
        }
    }
    return arrived;
}

// Runs each session that has a peer address, then settles authentication, expiry, promotion and
// error counts in that order. A failed authentication overrides everything else in the return
// value and asks the caller to end the instance.
int tls_multi_process(struct tls_multi *multi, struct buffer *to_link, struct link_socket_actual **to_link_addr,
                      struct link_socket_info *to_link_socket_info, interval_t *wakeup)
{
    struct gc_arena gc = gc_new();
    int active = TLS_MULTI_IDLE;
    bool error = false;

    // Starts with an empty OpenSSL error queue, so that a leftover from earlier work is not blamed
    // on these sessions.
    ERR_clear_error();

    for (int i = 0; i < TM_SIZE; ++i) {
        struct tls_session *session = &multi->session[i];
        struct key_state *ks = &session->key[KS_CURRENT];
        struct key_state *ks_lame = &session->key[KS_LAME_DUCK];

        // A side that already knows its peer's address gives it to the fresh active session here,
        // which lets it send the first packet. Otherwise the address stays unset until
        // tls_pre_decrypt takes it from an incoming packet.
        if (i == TM_ACTIVE && ks->state == S_INITIAL && to_link_socket_info && to_link_socket_info->lsa &&
            link_socket_actual_defined(&to_link_socket_info->lsa->actual))
            ks->remote_addr = to_link_socket_info->lsa->actual;

        msg(LOGF_DEBUG9, "TLS: tls_multi_process: i=%d state=%s, mysid=%s, stored-sid=%s, stored-ip=%s", i,
            state_name(ks->state), session_id_print(&session->session_id, &gc),
            session_id_print(&ks->session_id_remote, &gc), print_link_socket_actual(&ks->remote_addr, &gc));

        if (ks->state >= S_INITIAL && link_socket_actual_defined(&ks->remote_addr)) {
            struct link_socket_actual *tla = nullptr;
            update_time();
            if (tls_process(multi, session, to_link, &tla, to_link_socket_info, wakeup))
                active = TLS_MULTI_ACTIVE;
            // tla points into the key state, which may be moved or reset a few lines below or in a
            // later step. The caller therefore gets a copy kept in the multi.
            if (tla) {
                multi->to_link_addr = *tla;
                *to_link_addr = &multi->to_link_addr;
            }
            if (ks->state == S_ERROR) {
                ++multi->n_soft_errors;
                if (i == TM_ACTIVE)
                    error = true;
                // The failed negotiation may have been a renewal, with the previous key still able
                // to carry data. Moving the whole session to the lame duck slot keeps that key in
                // use while a new session starts. In single-session mode, or without such a key,
                // the session is simply reset.
                if (i == TM_ACTIVE && ks_lame->state >= S_ACTIVE && !multi->opt.single_session)
                    move_session(multi, TM_LAME_DUCK, TM_ACTIVE, true);
                else
                    reset_session(multi, session);
            }
        }
    }

    update_time();
    if (auth_control_verdict_arrived(multi, wakeup))
        multi->tas_last = 0;  // the poll is due now
    const int tas = tls_authentication_status(multi, 10);

    // Done after the loop, so a session moved to this slot during the pass is covered too.
    if (lame_duck_must_die(&multi->session[TM_LAME_DUCK], wakeup)) {
        tls_session_free(&multi->session[TM_LAME_DUCK], true);
        msg(LOGF_TLS_STATE, "TLS: tls_multi_process: killed expiring key");
    }

    // A new session replaces the active one only after its peer's key message has come through
    // TLS; a mere opening packet cannot displace a working session. tas was taken before the move,
    // so it describes the keys as they stood until now.
    if (ks_has_peer_key(&multi->opt, &multi->session[TM_UNTRUSTED].key[KS_CURRENT])) {
        move_session(multi, TM_ACTIVE, TM_UNTRUSTED, false);
        msg(LOGF_TLS_STATE, "TLS: tls_multi_process: untrusted session promoted to %strusted",
            tas == AUTH_STATUS_SUCCEEDED ? "" : "semi-");
    }

    // A failed active session counts as a hard error only if no key in the scan has reached
    // S_ACTIVE; otherwise data can still flow and the soft error counted above is enough.
    if (error) {
        bool usable = false;
        for (int i = 0; i < KEY_SCAN_SIZE; ++i)
            if (multi->key_scan[i]->state >= S_ACTIVE)
                usable = true;
        if (!usable)
            ++multi->n_hard_errors;
    }

    {
        // The low three bits of gremlin name a state and 0 switches the test off. With 5, each key
        // whose state is 5 or higher adds one hard and one soft error in every pass.
        const int throw_level = multi->opt.gremlin & 0x07;
        if (throw_level) {
            for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
                if (multi->key_scan[i]->state >= throw_level) {
                    ++multi->n_hard_errors;
                    ++multi->n_soft_errors;
                }
            }
        }
    }

    gc_free(&gc);
    return tas == AUTH_STATUS_FAILED ? TLS_MULTI_KILL : active;
}

// From then on tls_pre_decrypt refuses further sessions, and tls_multi_process resets a failed
// session without moving it aside. A null multi is accepted.
void tls_set_single_session(struct tls_multi *multi)
{
    if (multi)
        multi->opt.single_session = true;
}

// The count goes up in tls_pre_decrypt when an opening packet has passed read_control_auth and is
// bound to a session, so mere arrival of a packet is not enough.
bool tls_initial_packet_received(const struct tls_multi *multi)
{
    return multi->n_sessions > 0;
}

// The string stays with the multi; the caller gets a pointer to it and not a copy.
const char *tls_get_peer_info(const struct tls_multi *multi)
{
    return multi->peer_info;
}

const char *tls_client_reason(struct tls_multi *multi)
{
    return multi->client_reason;
}

// Looks at the active session only. On false both outputs are left untouched; on true cn points
// into the session and is good only while that session keeps its name.
bool tls_common_name_hash(const struct tls_multi *multi, const char **cn, uint32_t *cn_hash)
{
    if (multi) {
        const struct tls_session *s = &multi->session[TM_ACTIVE];
        if (s->common_name && s->common_name[0]) {
            *cn = s->common_name;
            *cn_hash = s->common_name_hashval;
            return true;
        }
    }
    return false;
}

// ================================================================ packet interface

// A key that may carry data: authenticated, no verdict pending, and its
// data-channel keys built. A server accepts the client's key message one step
// before it derives the keys, and a pass can end between the two: until then
// the key's packets are dropped as for a key that is not ready.
static inline bool ks_data_ok(const struct key_state *ks)
{
    return ks->authenticated && !ks->auth_deferred && ks->data_keys_installed;
}

// Lends the key's contexts to the crypto options for one packet. A null packet_id turns off packet
// id handling when replay is off. The masks apply in this order, so a bit in crypto_flags_or wins:
// flags 0110 with the and-mask 1100 and the or-mask 0001 give 0101.
static void opt_set_key(const struct tls_multi *multi, struct key_state *ks, struct crypto_options *opt)
{
    opt->key_ctx_bi = &ks->key;
    opt->packet_id = multi->opt.replay ? &ks->packet_id : nullptr;
    opt->pid_persist = nullptr;
    opt->flags &= multi->opt.crypto_flags_and;
    opt->flags |= multi->opt.crypto_flags_or;
}

// Takes back the pointers set by opt_set_key, so that none outlives the key state it points into.
static void opt_clear_key(const struct tls_multi *multi, struct crypto_options *opt)
{
    opt->key_ctx_bi = nullptr;
    opt->packet_id = nullptr;
    opt->pid_persist = nullptr;
    opt->flags &= multi->opt.crypto_flags_and;
}

// Sorts one link packet. A data packet with a usable key returns false with opt set and the opcode
// removed, ready for decryption. Everything else leaves buf empty. True means that a control
// packet was tied to a session, even if a later check dropped it.
bool tls_pre_decrypt(struct tls_multi *multi, const struct link_socket_actual *from, struct buffer *buf,
                     struct crypto_options *opt)
{
    struct gc_arena gc = gc_new();
    bool ret = false;

    if (buf->len > 0) {
        const int pkt_first = *BPTR(buf);
        const int op = pkt_first >> P_OPCODE_SHIFT;
        const int key_id = pkt_first & P_KEY_ID_MASK;

        if (op == P_DATA_V1) {
            // A key id alone is not enough, since keys of different sessions can share one. The
            // key must also be ready for data and belong to the sender's address; the first match
            // in scan order is used.
            for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
                struct key_state *ks = multi->key_scan[i];
                if (ks_has_peer_key(&multi->opt, ks) && key_id == ks->key_id && ks_data_ok(ks) &&
                    link_socket_actual_match(from, &ks->remote_addr)) {
                    opt_set_key(multi, ks, opt);
                    ASSERT(buf_advance(buf, 1));
                    ++ks->n_packets;
                    ks->n_bytes += (uint64_t)buf->len;
                    msg(LOGF_DEBUG7, "TLS: tls_pre_decrypt, key_id=%d, IP=%s", key_id,
                        print_link_socket_actual(from, &gc));
                    gc_free(&gc);
                    // Leaves at once, because the common exit below empties the buffer and clears
                    // the key just set.
                    return false;
                }
            }
            msg(LOGF_TLS_ERRORS, "TLS Error: local/remote TLS keys are out of sync: %s [%d]",
                print_link_socket_actual(from, &gc), key_id);
            // Takes the plain exit, so a data packet without a matching key is dropped and adds
            // nothing to the soft error count.
            ERR_clear_error();
            goto done;
        } else {
            struct tls_session *session = nullptr;
            int slot = -1;
            bool new_link = false;
            bool do_burst = false;
            struct session_id sid;
            struct buffer tmp;

            if (op < P_FIRST_OPCODE || op > P_LAST_OPCODE) {
                msg(LOGF_TLS_ERRORS, "TLS Error: unknown opcode received from %s op=%d",
                    print_link_socket_actual(from, &gc), op);
                goto error;
            }
            if (is_hard_reset(op, 0)) {
                // The two sides must differ in role. On a server a client opcode gives true !=
                // true, which passes; a server opcode gives false != true and is refused.
                if ((op == P_CONTROL_HARD_RESET_CLIENT_V1 || op == P_CONTROL_HARD_RESET_CLIENT_V2) !=
                    multi->opt.server) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: client->client or server->server connection attempted from %s",
                        print_link_socket_actual(from, &gc));
                    goto error;
                }
            }
            msg(LOGF_DEBUG9, "TLS: control channel, op=%s, IP=%s", packet_opcode_name(op),
                print_link_socket_actual(from, &gc));

            // The header is read from a copy. read_control_auth needs the packet from its first
            // byte, since swap_hmac moves the opcode and session id behind the HMAC before the
            // check.
            tmp = *buf;
            // An undefined id has to be refused here, because it could equal the remote id of a
            // slot that has no peer yet.
            if (!buf_advance(&tmp, 1) || !session_id_read(&sid, &tmp) || !session_id_defined(&sid)) {
                msg(LOGF_TLS_ERRORS, "TLS Error: session-id not found in packet from %s",
                    print_link_socket_actual(from, &gc));
                goto error;
            }

            for (int i = 0; i < TM_SIZE; ++i) {
                struct tls_session *s = &multi->session[i];
                struct key_state *ks = &s->key[KS_CURRENT];
                msg(LOGF_DEBUG9,
                    "TLS: initial packet test, i=%d state=%s, mysid=%s, rec-sid=%s, rec-ip=%s, stored-sid=%s, "
                    "stored-ip=%s",
                    i, state_name(ks->state), session_id_print(&s->session_id, &gc), session_id_print(&sid, &gc),
                    print_link_socket_actual(from, &gc), session_id_print(&ks->session_id_remote, &gc),
                    print_link_socket_actual(&ks->remote_addr, &gc));
                // Routing goes by the peer's session id. A match in the lame duck slot is refused:
                // that session may still carry data but no longer negotiates.
                if (session_id_equal(&ks->session_id_remote, &sid)) {
                    if (i == TM_LAME_DUCK) {
                        msg(LOGF_TLS_ERRORS, "TLS ERROR: received control packet with stale session-id=%s",
                            session_id_print(&sid, &gc));
                        goto error;
                    }
                    msg(LOGF_DEBUG9, "TLS: found match, session[%d], sid=%s", i, session_id_print(&sid, &gc));
                    slot = i;
                    break;
                }
            }

            if (slot < 0 && is_hard_reset(op, 0)) {
                if (!is_hard_reset(op, multi->opt.key_method)) {
                    msg(LOGF_TLS_ERRORS,
                        "TLS ERROR: initial packet local/remote key_method mismatch, local key_method=%d, op=%s",
                        multi->opt.key_method, packet_opcode_name(op));
                    goto error;
                }
                // The active slot has no peer yet, so this packet may claim it. In single-session
                // mode that is allowed only as long as no session was ever bound.
                if (!session_id_defined(&multi->session[TM_ACTIVE].key[KS_CURRENT].session_id_remote)) {
                    if (multi->opt.single_session && multi->n_sessions) {
                        msg(LOGF_TLS_ERRORS,
                            "TLS Error: Cannot accept new session request from %s due to session context expire or "
                            "--single-session [1]",
                            print_link_socket_actual(from, &gc));
                        goto error;
                    }
                    if (management)
                        management_set_state(management, MGMT_STATE_AUTH, nullptr, 0, 0);
                    msg(LOGF_TLS_STATE, "TLS: Initial packet from %s, sid=%s", print_link_socket_actual(from, &gc),
                        session_id_print(&sid, &gc));
                    do_burst = true;
                    // Nothing is stored in the key yet. The packet still has to pass
                    // read_control_auth in the lower branch before its session id and address are
                    // taken over.
                    new_link = true;
                    slot = TM_ACTIVE;
                    multi->session[slot].untrusted_addr = *from;
                }
            }

            if (slot < 0 && is_hard_reset(op, 0)) {
                if (multi->opt.single_session) {
                    msg(LOGF_TLS_ERRORS,
                        "TLS Error: Cannot accept new session request from %s due to session context expire or "
                        "--single-session [2]",
                        print_link_socket_actual(from, &gc));
                    goto error;
                }
                // The active slot has a peer already, so a new one starts in the untrusted slot,
                // next to the session in use. tls_multi_process promotes it once its key message
                // has arrived.
                struct tls_session *s = tls_untrusted_session(multi);
                if (!read_control_auth(buf, &s->tls_auth, from))
                    goto error;
                msg(LOGF_TLS_STATE, "TLS: new session incoming connection from %s",
                    print_link_socket_actual(from, &gc));
                new_link = true;
                slot = TM_UNTRUSTED;
                s->untrusted_addr = *from;
            } else {
                if (slot < 0) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: Unroutable control packet received from %s (si=%d op=%s)",
                        print_link_socket_actual(from, &gc), TM_SIZE, packet_opcode_name(op));
                    goto error;
                }
                struct tls_session *s = &multi->session[slot];
                struct key_state *ks = &s->key[KS_CURRENT];
                // A new link is exempt, because its key has no stored address to compare with.
                if (!new_link && !link_socket_actual_match(&ks->remote_addr, from)) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: Received control packet from unexpected IP addr: %s",
                        print_link_socket_actual(from, &gc));
                    goto error;
                }
                // With the peer's key in hand, this is a request to renew it. Otherwise a new
                // negotiation is already under way, perhaps because both sides reached their limit
                // together, and the packet belongs to that one.
                if (op == P_CONTROL_SOFT_RESET_V1 && ks_has_peer_key(&multi->opt, ks)) {
                    if (!read_control_auth(buf, &s->tls_auth, from))
                        goto error;
                    // Must follow the HMAC check, or a packet that fails it could retire a working
                    // key. The packet is then handled below as the first one of the new key.
                    key_state_soft_reset(s);
                    msg(LOGF_DEBUG9, "TLS: received P_CONTROL_SOFT_RESET_V1 s=%d sid=%s", slot,
                        session_id_print(&sid, &gc));
                } else {
                    if (op == P_CONTROL_SOFT_RESET_V1)
                        do_burst = true;
                    if (!read_control_auth(buf, &s->tls_auth, from))
                        goto error;
                    msg(LOGF_DEBUG9, "TLS: received control channel packet s#=%d sid=%s", slot,
                        session_id_print(&sid, &gc));
                }
            }

            // From here on the packet belongs to a session.
            session = &multi->session[slot];
            {
                // Fetched again, as a soft reset above may have put a new key into this slot.
                struct key_state *ks = &session->key[KS_CURRENT];
                ASSERT(ks->state != S_UNDEF && ks->state != S_ERROR);
                ASSERT(session_id_defined(&session->session_id));
                ret = true;

                if (new_link) {
                    ks->session_id_remote = sid;
                    ks->remote_addr = *from;
                    ++multi->n_sessions;
                } else if (!link_socket_actual_match(&ks->remote_addr, from)) {
                    msg(LOGF_TLS_ERRORS, "TLS Error: Existing session control channel packet from unknown IP address: %s",
                        print_link_socket_actual(from, &gc));
                    goto error;
                }

                // The peer is known to be listening now, so packets waiting for their
                // retransmission time are sent at once. This is done once per session.
                if (do_burst && !session->burst) {
                    reliable_schedule_now(ks->send_reliable);
                    session->burst = true;
                }

                // After a soft reset the comparison is with the new key's id, which shows whether
                // both sides count their keys alike.
                if (ks->key_id != key_id) {
                    msg(LOGF_TLS_ERRORS, "TLS ERROR: local/remote key IDs out of sync (%d/%d) ID: %s", ks->key_id,
                        key_id, print_key_id(multi, &gc));
                    goto error;
                }

                {
                    struct reliable_ack send_ack;
                    send_ack.len = 0;
                    // Acknowledgements are handled for every control opcode and before the window
                    // is checked, so that they free send buffers even when the payload has to be
                    // dropped.
                    if (!reliable_ack_read(&send_ack, buf, &session->session_id)) {
                        msg(LOGF_TLS_ERRORS, "TLS Error: reading acknowledgement record from packet");
                        goto error;
                    }
                    reliable_send_purge(ks->send_reliable, &send_ack);
                }

                // A pure acknowledgement ends here. Without a free receive entry the packet is
                // dropped unacknowledged, and the peer sends it again.
                if (op != P_ACK_V1 && reliable_can_get(ks->rec_reliable)) {
                    reliable_pid_t id;
                    if (reliable_ack_read_packet_id(buf, &id)) {
                        // An id too far ahead could fill the window with packets that cannot be
                        // delivered yet and leave no entry for the missing one. It is dropped
                        // without an acknowledgement.
                        if (reliable_wont_break_sequentiality(ks->rec_reliable, id)) {
                            if (reliable_not_replay(ks->rec_reliable, id)) {
                                struct buffer *in = reliable_get_buf(ks->rec_reliable);
                                ASSERT(in);
                                // A payload larger than an entry is dropped unacknowledged,
                                // so the peer sends it again (it never fits: the peer is broken).
                                if (!buf_copy(in, buf)) {
                                    msg(LOGF_TLS_ERRORS,
                                        "TLS Error: control packet payload of %d bytes does not fit the receive "
                                        "window from %s",
                                        BLEN(buf), print_link_socket_actual(from, &gc));
                                    goto error;
                                }
                                reliable_mark_active_incoming(ks->rec_reliable, in, id, op);
                            }
                            // A duplicate is acknowledged again though not stored: the first
                            // acknowledgement may have been lost, and the peer would otherwise go
                            // on retransmitting.
                            reliable_ack_acknowledge_packet_id(ks->rec_ack, id);
                        }
                    }
                }
            }
        }
    }

done:
    // An empty buffer tells the data path that there is nothing to decrypt.
    buf->len = 0;
    opt_clear_key(multi, opt);
    gc_free(&gc);
    return ret;

error:
    ++multi->n_soft_errors;
    ERR_clear_error();
    goto done;
}

// Checks an opening packet before any session state exists for its sender. It changes neither the
// packet nor the standalone options, so the same packet can afterwards be given to
// tls_pre_decrypt. An empty packet gives false.
bool tls_pre_decrypt_lite(const struct tls_auth_standalone *tas, const struct link_socket_actual *from,
                          const struct buffer *buf)
{
    struct gc_arena gc = gc_new();
    bool ret = false;

    if (buf->len > 0) {
        const int pkt_first = *BPTR(buf);
        const int op = pkt_first >> P_OPCODE_SHIFT;
        const int key_id = pkt_first & P_KEY_ID_MASK;

        if (op != P_CONTROL_HARD_RESET_CLIENT_V2) {
            msg(LOGF_DEBUG7, "TLS State Error: No TLS state for client %s, opcode=%d",
                print_link_socket_actual(from, &gc), op);
            goto error;
        }
        if (key_id != 0) {
            msg(LOGF_DEBUG7, "TLS State Error: Unknown key ID (%d) received from %s -- 0 was expected", key_id,
                print_link_socket_actual(from, &gc));
            goto error;
        }
        if (buf->len > tas->frame.link_mtu_dynamic) {
            msg(LOGF_DEBUG7,
                "TLS State Error: Large packet (size %d) received from %s -- a packet no larger than %d bytes was "
                "expected",
                buf->len, print_link_socket_actual(from, &gc), tas->frame.link_mtu_dynamic);
            goto error;
        }
        {
            // read_control_auth swaps the header and decrypts in place, so it works on a clone;
            // the caller's packet keeps its wire form.
            struct buffer newbuf = clone_buf(buf);
            struct crypto_options co = tas->tls_auth_options;
            // Set on a local copy of the options. There is no session yet whose packet ids the
            // packet could be checked against.
            co.flags |= CRYPTO_FLAG_SKIP_REPLAY_TEST;
            const bool status = read_control_auth(&newbuf, &co, from);
            free_buf(&newbuf);
            if (!status)
                goto error;
        }
        ret = true;
    }
// Reached on success as well; only a failure clears the OpenSSL errors.
error:
    if (!ret)
        ERR_clear_error();
    gc_free(&gc);
    return ret;
}

// Picks the key for an outgoing data packet and leaves it in save_ks, where tls_post_encrypt finds
// it after encryption. Without a usable key the packet is dropped by emptying the buffer.
void tls_pre_encrypt(struct tls_multi *multi, struct buffer *buf, struct crypto_options *opt)
{
    multi->save_ks = nullptr;
    if (buf->len > 0) {
        struct key_state *ks_select = nullptr;
        for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
            struct key_state *ks = multi->key_scan[i];
            if (ks->state >= S_ACTIVE && ks_data_ok(ks)) {
                if (!ks_select)
                    ks_select = ks;
                // A new key is held back for a while, as the peer may not accept it yet. At 1030 a
                // new key with its expiry at 1060 is noted first, but an older one whose time has
                // passed replaces it and ends the scan; from 1060 on the new key wins. If no key
                // is past its time, the first usable one is taken.
                if (now >= ks->auth_deferred_expire) {
                    ks_select = ks;
                    break;
                }
            }
        }
        if (ks_select) {
            opt_set_key(multi, ks_select, opt);
            multi->save_ks = ks_select;
            msg(LOGF_DEBUG7, "TLS: tls_pre_encrypt: key_id=%d", ks_select->key_id);
            return;
        }
        struct gc_arena gc = gc_new();
        msg(LOGF_DEBUG7, "TLS Warning: no data channel send key available: %s", print_key_id(multi, &gc));
        gc_free(&gc);
    }
    buf->len = 0;
    opt_clear_key(multi, opt);
}

// Completes what tls_pre_encrypt began for the same packet. The opcode goes in front of the
// encrypted data, because the receiver needs the key id before it can decrypt.
void tls_post_encrypt(struct tls_multi *multi, struct buffer *buf)
{
    struct key_state *ks = multi->save_ks;
    // Cleared at once, so that the next packet cannot be labelled with a key chosen for this one.
    multi->save_ks = nullptr;
    if (buf->len > 0) {
        ASSERT(ks);
        const uint8_t op = (uint8_t)((P_DATA_V1 << P_OPCODE_SHIFT) | ks->key_id);
        ASSERT(buf_write_prepend(buf, &op, 1));
        ++ks->n_packets;
        ks->n_bytes += (uint64_t)BLEN(buf);
    }
}

// Sends through the active session's current key. During a renewal that is the new, unfinished
// key, so the payload waits in its queue until flush_payload_buffer runs. True means written or
// queued, not delivered.
bool tls_send_payload(struct tls_multi *multi, const uint8_t *data, int size)
{
    bool ret = false;
    ERR_clear_error();
    ASSERT(multi);
    struct key_state *ks = &multi->session[TM_ACTIVE].key[KS_CURRENT];
    if (ks->state >= S_ACTIVE) {
        ret = key_state_write_plaintext_const(multi, ks, data, size) == 1;
    } else {
        if (!ks->paybuf)
            ks->paybuf = buffer_list_new(0);
        buffer_list_push_data(ks->paybuf, data, (size_t)size);
        ret = true;
    }
    ERR_clear_error();
    return ret;
}

bool tls_rec_payload(struct tls_multi *multi, struct buffer *buf)
{
    bool ret = false;
    ERR_clear_error();
    ASSERT(multi);
    struct key_state *ks = &multi->session[TM_ACTIVE].key[KS_CURRENT];
    // Before S_ACTIVE this buffer can hold the peer's key message, which must not be handed out as
    // payload.
    if (ks->state >= S_ACTIVE && BLEN(&ks->plaintext_read_buf)) {
        ret = buf_copy(buf, &ks->plaintext_read_buf);
        // Makes room for the next message, since tls_process reads from TLS only into an empty
        // buffer.
        ks->plaintext_read_buf.len = 0;
    }
    ERR_clear_error();
    return ret;
}

// Uses the same conditions as tls_rec_payload, so a length above 0 means that a call to it will
// find something. A null multi counts as no payload.
int tls_test_payload_len(const struct tls_multi *multi)
{
    if (multi) {
        const struct key_state *ks = &multi->session[TM_ACTIVE].key[KS_CURRENT];
        if (ks->state >= S_ACTIVE)
            return BLEN(&ks->plaintext_read_buf);
    }
    return 0;
}

// Describes a packet for the log in the order of its wire layout. It walks a struct copy, so the
// caller's buffer keeps its position, and the text lives in gc. A packet that ends early yields
// the text gathered so far.
const char *protocol_dump(struct buffer *buffer, unsigned int flags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    struct buffer buf = *buffer;
    uint8_t c;
    int op, key_id;
    // The low bits of flags carry the HMAC size; 0 means that the packet has neither an HMAC nor
    // the packet id that goes with it.
    const int tls_auth_hmac_size = (int)(flags & DUMP_HMAC_SIZE_MASK);

    if (buf.len <= 0) {
        buf_printf(&out, "DATA UNDEF len=%d", buf.len);
        goto done;
    }
    if (!(flags & DUMP_TLS))
        goto print_data;

    if (!buf_read(&buf, &c, 1))
        goto done;
    op = c >> P_OPCODE_SHIFT;
    key_id = c & P_KEY_ID_MASK;
    buf_printf(&out, "%s kid=%d", packet_opcode_name(op), key_id);
    if (op == P_DATA_V1)
        goto print_data;

    {
        struct session_id sid;
        if (!session_id_read(&sid, &buf))
            goto done;
        if (flags & DUMP_VERBOSE)
            buf_printf(&out, " sid=%s", session_id_print(&sid, gc));
    }
    if (tls_auth_hmac_size) {
        uint8_t tls_auth_hmac[64];
        struct packet_id_net pin;
        // Bounds the read to the local array: a size of 20 or 64 passes, 65 stops the program.
        ASSERT(tls_auth_hmac_size <= 64);
        if (!buf_read(&buf, tls_auth_hmac, tls_auth_hmac_size))
            goto done;
        if (flags & DUMP_VERBOSE)
            buf_printf(&out, " tls_hmac=%s", format_hex(tls_auth_hmac, tls_auth_hmac_size, 0, gc));
        if (!packet_id_read(&pin, &buf, true))
            goto done;
        buf_printf(&out, " pid=%s", packet_id_net_print(&pin, (flags & DUMP_VERBOSE) != 0, gc));
    }
    buf_printf(&out, " %s", reliable_ack_print(&buf, (flags & DUMP_VERBOSE) != 0, gc));
    // An acknowledgement packet has no packet id of its own and no payload.
    if (op == P_ACK_V1)
        goto done;
    {
        bool good;
        const uint32_t l = buf_read_u32(&buf, &good);
        if (!good)
            goto done;
        buf_printf(&out, " pid=%u", l);
    }

print_data:
    if (flags & DUMP_SHOW_DATA)
        buf_printf(&out, " DATA %s", format_hex(BPTR(&buf), BLEN(&buf), 80, gc));
    else
        buf_printf(&out, " DATA len=%d", buf.len);

done:
    return BSTR(&out);
}
