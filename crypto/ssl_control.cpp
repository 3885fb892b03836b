// Control packets: the opcode and key-id byte, the header with session id and
// acknowledgements, and the tls-auth HMAC with its packet id and time.
#include "crypto/ssl.h"

#include "core/error.h"

#include <openssl/err.h>

const char *packet_opcode_name(int op)
{
    switch (op) {
    case P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1: return "P_CONTROL_V1";
    case P_ACK_V1: return "P_ACK_V1";
    case P_DATA_V1: return "P_DATA_V1";
    default: return "P_???";
    }
}

bool is_hard_reset(int op, int key_method)
{
    if (!key_method || key_method == 1)
        if (op == P_CONTROL_HARD_RESET_CLIENT_V1 || op == P_CONTROL_HARD_RESET_SERVER_V1)
            return true;
    if (!key_method || key_method >= 2)
        if (op == P_CONTROL_HARD_RESET_CLIENT_V2 || op == P_CONTROL_HARD_RESET_SERVER_V2)
            return true;
    return false;
}

// Bytes of the opcode byte and the session id.
static constexpr int SWAP_BUF_SIZE = 256;

bool swap_hmac(struct buffer *buf, const struct crypto_options *co, bool incoming)
{
    const struct key_ctx *ctx = incoming ? &co->key_ctx_bi->decrypt : &co->key_ctx_bi->encrypt;
    ASSERT(ctx->hmac);
    const int hmac_size = ctx->hmac_size + packet_id_size(true);
    const int osid_size = 1 + SID_SIZE;
    const int e1 = incoming ? osid_size : hmac_size;
    const int e2 = incoming ? hmac_size : osid_size;
    ASSERT(e1 <= SWAP_BUF_SIZE && e2 <= SWAP_BUF_SIZE);
    if (BLEN(buf) < e1 + e2)
        return false;
    uint8_t *b = BPTR(buf);
    uint8_t tmp[SWAP_BUF_SIZE];
    memcpy(tmp, b, (size_t)e1);
    memmove(b, b + e1, (size_t)e2);
    memcpy(b + e2, tmp, (size_t)e1);
    return true;
}

void write_control_auth(struct tls_session *session, struct key_state *ks, struct buffer *buf,
                        struct link_socket_actual **to_link_addr, int opcode, int max_ack, bool prepend_ack)
{
    const uint8_t header = (uint8_t)((opcode << P_OPCODE_SHIFT) | ks->key_id);
    ASSERT(link_socket_actual_defined(&ks->remote_addr));
    ASSERT(reliable_ack_write(ks->rec_ack, buf, &ks->session_id_remote, max_ack, prepend_ack));
    ASSERT(session_id_write_prepend(&session->session_id, buf));
    ASSERT(buf_write_prepend(buf, &header, 1));
    if (session->tls_auth.key_ctx_bi && session->tls_auth.key_ctx_bi->encrypt.hmac) {
        // The transform prepends the packet id and the HMAC over all of it; the
        // swap then puts opcode and session id back in front.
        corvane_encrypt(buf, clear_buf(), &session->tls_auth, &session->opt->frame);
        ASSERT(swap_hmac(buf, &session->tls_auth, false));
    }
    *to_link_addr = &ks->remote_addr;
}

bool read_control_auth(struct buffer *buf, const struct crypto_options *co, const struct link_socket_actual *from)
{
    struct gc_arena gc = gc_new();
    bool ret = false;
    if (co->key_ctx_bi && co->key_ctx_bi->decrypt.hmac) {
        if (!swap_hmac(buf, co, true)) {
            msg(LOGF_TLS_ERRORS, "TLS Error: cannot locate HMAC in incoming packet from %s",
                print_link_socket_actual(from, &gc));
            goto done;
        }
        // The transform needs no frame without a cipher.
        {
            struct frame none {};
            if (!corvane_decrypt(buf, clear_buf(), co, &none) || !BLEN(buf)) {
                msg(LOGF_TLS_ERRORS, "TLS Error: incoming packet authentication failed from %s",
                    print_link_socket_actual(from, &gc));
                goto done;
            }
        }
    }
    // The caller has read the opcode and the session id already.
    ret = buf_advance(buf, 1 + SID_SIZE);
done:
    gc_free(&gc);
    return ret;
}
