// The packet road with a real cipher and HMAC over a loopback socket: the
// round trip works and makes no heap allocation per packet.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_backend.h"
#include "net/test_alloc_count.h"
#include "road_fixture.h"

namespace {

// A road fixture that sends to itself: one context encrypts a packet, and the same context later
// decrypts it. The crypto options only point at ctx and pid, so those members must live as long as
// packets are processed.
struct CryptoRoad : RoadContext {
    struct key_type kt {};
    struct key_ctx_bi ctx {};
    struct packet_id pid {};

    explicit CryptoRoad(bool crypto = true) : RoadContext(1500, 0)
    {
        // Without crypto the key pointer in the options is not set here, and the destructor relies
        // on that to know there is nothing to release.
        if (!crypto) {
            with_socket();
            return;
        }
        init_key_type(&kt, "AES-128-CBC", true, "SHA256", true, 0, false, false);
        crypto_adjust_frame_parameters(&c->c2.frame, &kt, true, true, true, true);
        // The frame has just been adjusted for the cipher, so each buffer is released and
        // allocated again from the new frame size.
        for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                                 &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf}) {
            free_buf(b);
            *b = alloc_buf((size_t)frame_buf_size(&c->c2.frame) + 64);
        }
        struct key k {};
        generate_key_random(&k, &kt);
        // Both directions are built from the same random key; with two different keys the context
        // could not decrypt its own output.
        init_key_ctx(&ctx.encrypt, &k, &kt, 1, "Test Encrypt");
        init_key_ctx(&ctx.decrypt, &k, &kt, 0, "Test Decrypt");
        packet_id_init(&pid, 64, 15);
        c->c2.crypto_options.key_ctx_bi = &ctx;
        c->c2.crypto_options.packet_id = &pid;
        c->c2.crypto_options.flags = CRYPTO_FLAG_USE_IV | CRYPTO_FLAG_PID_LONG_FORM;
        with_socket();
    }
    ~CryptoRoad()
    {
        if (c->c2.crypto_options.key_ctx_bi) {
            free_key_ctx_bi(&ctx);
            packet_id_free(&pid);
        }
    }

    // Allocations of the data-channel transform alone for n packets: the
    // share of the crypto library, which the road does not add to.
    long transform_allocations(const uint8_t *payload, int len, int n)
    {
        const long before = alloc_count();
        for (int i = 0; i < n; ++i) {
            // This copies only the buffer header: resetting b moves its own offset and length,
            // while the storage stays that of aux_buf, so nothing is allocated.
            struct buffer b = bufs.aux_buf;
            buf_init(&b, frame_headroom(&c->c2.frame, 0));
            buf_write(&b, payload, len);
            corvane_encrypt(&b, bufs.encrypt_buf, &c->c2.crypto_options, &c->c2.frame);
            // The ciphertext is copied into a third buffer, so the input of the decryption
            // overlaps neither its work buffer nor the output of the encryption.
            struct buffer in = bufs.lzo_decompress_buf;
            buf_init(&in, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ));
            buf_write(&in, BPTR(&b), BLEN(&b));
            corvane_decrypt(&in, bufs.decrypt_buf, &c->c2.crypto_options, &c->c2.frame);
        }
        return alloc_count() - before;
    }

    // One packet from the "device" out to the link, back in from the link.
    int round_trip(const uint8_t *payload, int len, uint8_t *wire, int wire_size)
    {
        c->c2.buf = bufs.read_tun_buf;
        // The headroom leaves space in front of the payload for what the outgoing path prepends.
        buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, 0));
        buf_write(&c->c2.buf, payload, len);
        process_incoming_tun(c);
        process_outgoing_link(c);
        // The peer's end of the socket yields the packet as it was on the wire. The return value
        // is this wire length, not the payload length, or -1 if nothing was read.
        const ssize_t n = recv(peer_sd, wire, (size_t)wire_size, 0);
        if (n <= 0)
            return -1;
        c->c2.buf = bufs.read_link_buf;
        buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ));
        buf_write(&c->c2.buf, wire, (int)n);
        // The packet is placed in the buffer by hand rather than read from the link, so its source
        // address has to be filled in as well.
        c->c2.from = c->c1.link_socket_addr.actual;
        process_incoming_link(c);
        return (int)n;
    }
};

} // namespace

TEST(RoadAlloc, PlainRoundTripWithoutAllocation)
{
    if (!alloc_count_available())
        GTEST_SKIP() << "allocator not countable in this build";
    CryptoRoad r(false);
    uint8_t payload[1000] = {7};
    static uint8_t wire[2048];
    // Without a cipher nothing is added, so 1000 bytes in give 1000 on the wire. This first trip
    // also keeps one-time allocations out of the count.
    ASSERT_EQ(r.round_trip(payload, sizeof payload, wire, sizeof wire), 1000);
    const long before = alloc_count();
    for (int i = 0; i < 100; ++i)
        r.round_trip(payload, sizeof payload, wire, sizeof wire);
    EXPECT_EQ(alloc_count() - before, 0);
    // One trip before the count and 100 within it, at 1000 bytes each, give 101000.
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 101000u);
}

TEST(RoadAlloc, EncryptedRoundTripAddsNoAllocationToTheTransform)
{
    CryptoRoad r;
    uint8_t payload[1000];
    for (int i = 0; i < 1000; ++i)
        payload[i] = (uint8_t)i;
    static uint8_t wire[2048];

    // The first packets warm up the library's lazy state.
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(r.round_trip(payload, sizeof payload, wire, sizeof wire), 1000);
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 3000u);
    // The wire does not carry the payload in the clear.
    EXPECT_EQ(memmem(wire, sizeof wire, payload + 100, 64), nullptr);

    const long before = alloc_count();
    for (int i = 0; i < 100; ++i)
        r.round_trip(payload, sizeof payload, wire, sizeof wire);
    const long road = alloc_count() - before;
    // 3 warm-up trips and 100 counted ones make 103000 bytes, which shows that no packet was
    // dropped during the measurement; a dropped one would make the comparison below meaningless.
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 103000u);
    if (alloc_count_available()) {
        // The library may allocate per packet, so the road is compared with the bare transform
        // over the same 100 packets instead of with zero.
        EXPECT_EQ(road, r.transform_allocations(payload, sizeof payload, 100));
    }
}

TEST(RoadAlloc, DamagedPacketIsDroppedAndTheNextPasses)
{
    CryptoRoad r;
    uint8_t payload[200] = {1, 2, 3};
    static uint8_t wire[2048];
    ASSERT_GT(r.round_trip(payload, sizeof payload, wire, sizeof wire), 200);

    // A replay of the last packet, then a damaged one: both dropped.
    for (int damage : {0, 1}) {
        r.c->c2.buf = r.bufs.read_link_buf;
        buf_init(&r.c->c2.buf, frame_headroom(&r.c->c2.frame, HEADROOM_LINK_READ));
        std::vector<uint8_t> copy(wire, wire + 200 + 64);
        // XOR with a nonzero value changes the byte whatever it held, and working on a copy leaves
        // wire intact.
        if (damage)
            copy[40] ^= 0x55;
        buf_write(&r.c->c2.buf, copy.data(), (int)copy.size());
        r.c->c2.from = r.c->c1.link_socket_addr.actual;
        process_incoming_link(r.c);
        EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
        // A rejected packet must not raise a signal, as that would end or restart the instance.
        EXPECT_EQ(r.sig.signal_received, 0);
    }
    // Still the 200 bytes of the first trip: rejected packets are not counted as authenticated.
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 200u);
    ASSERT_GT(r.round_trip(payload, sizeof payload, wire, sizeof wire), 200);
    // The second good packet adds its 200 bytes, so the rejected ones did not upset the key or
    // packet id state.
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 400u);
}
