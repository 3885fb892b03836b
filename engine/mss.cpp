/*
 * Lowers the MSS that a TCP SYN announces, so that the other end sends segments no larger than the
 * given limit. mss_fixup checks that the packet is a whole, unfragmented IPv4 packet carrying TCP
 * and passes a view at the TCP header to mss_fixup_dowork. That function edits the options in
 * place and repairs the checksum through mss_adjust_checksum. The IPv4 header, and so its own
 * checksum, stays untouched.
 */
#include "engine/mss.h"

#include "engine/proto.h"

#include <arpa/inet.h>

uint16_t mss_adjust_checksum(uint16_t checksum, uint16_t old_word, uint16_t new_word)
{
    // Works on the stored, complemented checksum, hence plus old and minus new. Checksum 0x1234
    // with 1460 changed to 1300 gives 0x1234 + 160 = 0x12D4. A carry past 16 bits is folded back
    // in.
    int acc = (int)old_word - (int)new_word + (int)checksum;
    if (acc < 0) {
        // A negative result is folded as a magnitude and then complemented, which is
        // one's-complement negation: -2 becomes 0xFFFD.
        acc = -acc;
        acc = (acc >> 16) + (acc & 0xffff);
        acc += acc >> 16;
        return (uint16_t)~acc;
    }
    acc = (acc >> 16) + (acc & 0xffff);
    acc += acc >> 16;
    return (uint16_t)acc;
}

void mss_fixup(struct buffer *buf, int maxmss)
{
    if (BLEN(buf) < (int)sizeof(struct corvane_iphdr))
        return;

    const struct corvane_iphdr *pip = (const struct corvane_iphdr *)BPTR(buf);
    const int hlen = ipv4_header_len(pip);

    // A header length below the 20 fixed bytes is no IPv4 header: the TCP
    // header would be taken from inside it.
    if (pip->protocol == CORVANE_IP_PROTO_TCP && ntohs(pip->tot_len) == BLEN(buf)
        && (ntohs(pip->frag_off) & CORVANE_IP_OFFMASK) == 0 && hlen >= (int)sizeof(struct corvane_iphdr)
        && hlen <= BLEN(buf) && BLEN(buf) - hlen >= (int)sizeof(struct corvane_tcphdr)) {
        // The copy shares the packet's storage, so edits reach the packet while the caller's view
        // stays at the IPv4 header.
        struct buffer newbuf = *buf;
        if (buf_advance(&newbuf, hlen)) {
            const struct corvane_tcphdr *tc = (const struct corvane_tcphdr *)BPTR(&newbuf);
            if (tc->flags & CORVANE_TCPH_SYN_MASK)
                mss_fixup_dowork(&newbuf, (uint16_t)maxmss);
        }
    }
}

void mss_fixup_dowork(struct buffer *buf, uint16_t maxmss)
{
    ASSERT(BLEN(buf) >= (int)sizeof(struct corvane_tcphdr));

    struct corvane_tcphdr *tc = (struct corvane_tcphdr *)BPTR(buf);
    const int hlen = tcp_header_len(tc);
    if (hlen <= (int)sizeof(struct corvane_tcphdr) || hlen > BLEN(buf))
        return;

    uint8_t *opt = BPTR(buf) + sizeof(struct corvane_tcphdr);
    int olen = hlen - (int)sizeof(struct corvane_tcphdr);
    int optlen;
    for (; olen > 0; olen -= optlen, opt += optlen) {
        if (*opt == CORVANE_TCPOPT_EOL)
            break;
        if (*opt == CORVANE_TCPOPT_NOP) {
            optlen = 1;
            continue;
        }
        // An option cut off before its length byte ends the walk.
        if (olen < 2)
            break;
        optlen = opt[1];
        // The length counts the kind and length bytes too. Zero would keep the walk on the same
        // spot forever, and a length beyond olen would leave the header.
        if (optlen <= 0 || optlen > olen)
            break;
        if (*opt == CORVANE_TCPOPT_MAXSEG && optlen == CORVANE_TCPOLEN_MAXSEG) {
            const uint16_t mssval = (uint16_t)get_be16(opt + 2);
            if (mssval > maxmss) {
                msg(LOGF_DEBUG7, "MSS: %d -> %d", (int)mssval, (int)maxmss);
                put_be16(opt + 2, maxmss);
                // The sum runs over 16-bit words from the header's start: a value
                // at an odd offset counts with its two bytes swapped.
                const bool odd = ((opt + 2) - BPTR(buf)) & 1;
                // After a single NOP the value sits at offset 23, so 0x05B4 enters the sum as
                // 0xB405.
                const uint16_t o = odd ? (uint16_t)((mssval >> 8) | (mssval << 8)) : mssval;
                const uint16_t n = odd ? (uint16_t)((maxmss >> 8) | (maxmss << 8)) : maxmss;
                tc->check = htons(mss_adjust_checksum(ntohs(tc->check), o, n));
            }
        }
    }
}
