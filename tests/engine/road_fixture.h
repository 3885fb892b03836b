// A point-to-point instance record wired for the packet road without a device
// or crypto: heap packet buffers of one frame, a link socket record whose peer
// is known, and optionally a real UDP socket on loopback with a receiver.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "core/buffer.h"
#include "core/fdmisc.h"
#include "core/mtu.h"
#include "core/otime.h"
#include "crypto/packet_id.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/occ.h"
#include "engine/ping.h"
#include "net/linux/udp_batch.h"
#include "net/socket.h"
#include "net/tun.h"

struct RoadContext {
    struct context *c;
    struct signal_info sig {};
    struct context_buffers bufs {};
    int peer_sd = -1;  // receiver of link writes (with_socket)

    explicit RoadContext(int link_mtu = 1500, int extra_frame = 0)
    {
        update_time();
        // As the daemon sets them: failed calls reported, every call only at the top level.
        set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
        c = new context();
        init_options(&c->options, true);
        c->sig = &sig;
        c->c2.frame.link_mtu = link_mtu;
        c->c2.frame.link_mtu_dynamic = link_mtu;
        c->c2.frame.extra_frame = extra_frame;
        const int size = frame_buf_size(&c->c2.frame) + 64;
        for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                                 &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
            *b = alloc_buf((size_t)size);
        c->c2.buffers = &bufs;
        c->c2.occ_op = -1;
        packet_id_persist_init(&c->c1.pid_persist);
        c->c2.link_socket = link_socket_new();
        c->c2.link_socket->info.lsa = &c->c1.link_socket_addr;
        c->c2.link_socket->info.proto = PROTO_UDPv4;
        c->c2.link_socket->info.connection_established = true;
        set_peer(&c->c1.link_socket_addr.actual, "127.0.0.1", 9);
        c->c2.timeval.tv_sec = MAX_WAIT_SEC;
    }

    static void set_peer(struct link_socket_actual *a, const char *ip, int port)
    {
        a->dest.sa.sin_family = AF_INET;
        a->dest.sa.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip, &a->dest.sa.sin_addr);
    }

    // A real UDP link socket on loopback whose peer is a second socket here.
    void with_socket()
    {
        peer_sd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer_sd, (struct sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(peer_sd, (struct sockaddr *)&a, &len);
        c->c1.link_socket_addr.actual.dest.sa = a;
        c->c2.link_socket->sd = socket(AF_INET, SOCK_DGRAM, 0);
        link_socket_batch_open(c->c2.link_socket);  // as the daemon sets up a plain UDP link
        struct timeval tv {1, 0};
        setsockopt(peer_sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // A stand-in device: one end of a datagram socket pair as the tun
    // descriptor; the test reads and writes packets at dev_sd.
    int dev_sd = -1;
    struct tuntap tt {};
    void with_device()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        tt.type = DEV_TYPE_TUN;
        tt.fd = sv[0];
        tt.ip_fd = -1;
        tt.actual_name = (char *)"tun-test";
        dev_sd = sv[1];
        c->c1.tuntap = &tt;
    }

    // One datagram from the link socket, or an empty vector after 1 s.
    std::vector<uint8_t> peer_recv()
    {
        std::vector<uint8_t> out(4096);
        const ssize_t n = recv(peer_sd, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }

    // Puts bytes into the link read buffer as if read from src.
    void link_packet(const std::vector<uint8_t> &bytes, const struct link_socket_actual *src = nullptr)
    {
        c->c2.buf = bufs.read_link_buf;
        ASSERT_TRUE(buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ)));
        ASSERT_TRUE(buf_write(&c->c2.buf, bytes.data(), (int)bytes.size()));
        c->c2.from = src ? *src : c->c1.link_socket_addr.actual;
    }

    static std::vector<uint8_t> bytes(const struct buffer *b)
    {
        return std::vector<uint8_t>(BPTR(b), BPTR(b) + BLEN(b));
    }

    ~RoadContext()
    {
        if (c->c2.link_socket->sd >= 0)
            close(c->c2.link_socket->sd);
        udp_batch_free(c->c2.link_socket->batch);
        udp_gro_free(c->c2.link_socket->gro);
        free(c->c2.link_socket);
        if (peer_sd >= 0)
            close(peer_sd);
        if (dev_sd >= 0) {
            close(dev_sd);
            close(tt.fd);
        }
        for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                                 &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
            free_buf(b);
        uninit_options(&c->options);
        delete c;
    }
    RoadContext(const RoadContext &) = delete;
    RoadContext &operator=(const RoadContext &) = delete;
};

inline std::vector<uint8_t> occ_payload(int op, const std::vector<uint8_t> &body = {})
{
    std::vector<uint8_t> v(occ_magic, occ_magic + OCC_STRING_SIZE);
    if (op >= 0)
        v.push_back((uint8_t)op);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}
