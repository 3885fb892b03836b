// The self-test of --test-crypto, for every cipher the listing offers and the edge settings.
#include "crypto_test_util.h"

#include <openssl/evp.h>

using namespace crypto_test;

namespace {

// Builds one complete static-key setup for test_crypto. Both directions are keyed from the same
// random key, so packets sealed by the encrypt context open in the decrypt context. opt holds
// plain pointers into ctx and pid, so a rig must stay where it was built and must outlive the
// self-test run.
struct SelfTestRig {
    SelfTestRig(const char *cipher, const char *auth, bool replay, bool use_iv, int link_mtu)
    {
        init_key_type(&kt, cipher, cipher != nullptr, auth, auth != nullptr, 0, true, false);
        struct key k;
        generate_key_random(&k, &kt);
        init_key_ctx(&ctx.encrypt, &k, &kt, 1, "Static Encrypt");
        init_key_ctx(&ctx.decrypt, &k, &kt, 0, "Static Decrypt");
        memset(&k, 0, sizeof(k));
        packet_id_init(&pid, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK);
        opt.key_ctx_bi = &ctx;
        // With replay off, pid is still initialised and freed but not attached, so a test can
        // check that its send counter stayed at 0.
        opt.packet_id = replay ? &pid : nullptr;
        opt.flags = CRYPTO_FLAG_PID_LONG_FORM | (use_iv ? CRYPTO_FLAG_USE_IV : 0);
        frame.link_mtu = link_mtu;
        frame.extra_buffer = 64;
        crypto_adjust_frame_parameters(&frame, &kt, cipher != nullptr, use_iv, replay, true);
        // Copied after the adjustment so that both MTU values agree whatever the adjustment did to
        // link_mtu.
        frame.link_mtu_dynamic = frame.link_mtu;
    }
    ~SelfTestRig()
    {
        free_key_ctx_bi(&ctx);
        packet_id_free(&pid);
    }
    struct key_type kt {};
    struct key_ctx_bi ctx {};
    struct packet_id pid {};
    struct crypto_options opt {};
    struct frame frame {};
};

TEST(SelfTest, EveryListedCipherMode)
{
    error_reset();
    set_debug_level(0, 0);
    update_time();
    std::vector<std::string> names;
    const int n = for_each_listed_cipher(
        [](const EVP_CIPHER *c, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(cipher_short_name(c));
        },
        &names);
    ASSERT_EQ(n, (int)names.size());
    ASSERT_GT(n, 20);
    int modes[3] = {};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // A short frame keeps the run short; every length up to its tun MTU is tried.
        SelfTestRig rig(name.c_str(), "SHA1", true, true, 200);
        const int mode = EVP_CIPHER_get_mode(rig.kt.cipher);
        // Slot 0 counts CBC, slot 1 CFB and slot 2 the remaining modes; the checks after the loop
        // need at least one cipher in each.
        modes[mode == EVP_CIPH_CBC_MODE ? 0 : mode == EVP_CIPH_CFB_MODE ? 1 : 2]++;
        test_crypto(&rig.opt, &rig.frame);
        // One packet goes out per length from 1 to the tun MTU and each takes one packet id, so a
        // run that stopped early would leave a smaller id.
        EXPECT_EQ(rig.pid.send.id, (uint32_t)frame_tun_mtu_size(&rig.frame));
    }
    EXPECT_GT(modes[0], 0);
    EXPECT_GT(modes[1], 0);
    EXPECT_GT(modes[2], 0);
}

TEST(SelfTest, FullSizeDefaultCipherLogsEveryLength)
{
    LogCapture log(1);
    update_time();
    SelfTestRig rig("BF-CBC", "SHA1", true, true, 1500 + 44);
    ASSERT_EQ(frame_tun_mtu_size(&rig.frame), 1500);
    test_crypto(&rig.opt, &rig.frame);
    // The opening line takes index 0, so the line at index n reports length n, up to 1500.
    EXPECT_EQ(log.lines.front(), "Entering Corvane crypto self-test mode.");
    EXPECT_EQ(log.lines[1], "TESTING ENCRYPT/DECRYPT of packet length=1");
    EXPECT_EQ(log.lines[1500], "TESTING ENCRYPT/DECRYPT of packet length=1500");
    EXPECT_EQ(log.lines.back(), "Corvane crypto self-test mode SUCCEEDED.");
    EXPECT_EQ(rig.pid.send.id, 1500u);
}

TEST(SelfTest, NoCipherNoHmacAndNoReplay)
{
    error_reset();
    set_debug_level(0, 0);
    update_time();
    SelfTestRig none(nullptr, nullptr, true, true, 300);
    // The check is that the call returns, because a failed self-test ends the process with status
    // 1.
    test_crypto(&none.opt, &none.frame);
    SelfTestRig noreplay("AES-256-CBC", "SHA256", false, true, 300);
    test_crypto(&noreplay.opt, &noreplay.frame);
    EXPECT_EQ(noreplay.pid.send.id, 0u);
    SelfTestRig noiv("BF-CBC", "SHA1", true, false, 300);
    test_crypto(&noiv.opt, &noiv.frame);
}

TEST(SelfTest, BrokenKeysFailWithLengthMessage)
{
    update_time();
    // The body runs in a child process whose stderr is matched. Length 1 is tried first and its
    // refusal leaves an empty buffer, hence src.len=1 and buf.len=0.
    EXPECT_EXIT(
        {
            error_reset();
            set_suppress_timestamps(true);
            errors_to_stderr();
            set_debug_level(1, 0);
            SelfTestRig rig("BF-CBC", "SHA1", true, true, 200);
            // A receiving key that differs from the sending one: every packet is refused.
            struct key other;
            generate_key_random(&other, &rig.kt);
            free_key_ctx(&rig.ctx.decrypt);
            init_key_ctx(&rig.ctx.decrypt, &other, &rig.kt, 0, "Static Decrypt");
            test_crypto(&rig.opt, &rig.frame);
        },
        testing::ExitedWithCode(1), "SELF TEST FAILED, src.len=1 buf.len=0");
}

}  // namespace
