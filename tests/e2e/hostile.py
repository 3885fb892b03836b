#!/usr/bin/env python3
"""Hostile traffic against the daemon at DST:PORT from a sender that is not the peer.

Captures one data-channel datagram that the peer (SRC:PORT, in this namespace)
sends, then sends with the peer's address forged: random datagrams, datagrams
of the captured length with random bytes (bad HMAC), replays of the captured
datagram, and the captured datagram cut at every field boundary of the
default static-key packet (HMAC 20, IV 8, cipher blocks of 8). Some random
datagrams also come from STRANGER, an address that is not the peer's.
Prints how many of each were sent as "name count" lines.

Usage: hostile.py IFNAME SRC_IP DST_IP PORT STRANGER_IP SEED
"""
import random
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return (~s) & 0xFFFF


def ip_udp(src, dst, port, payload):
    udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + udp


def capture(ifname, src, dst, port):
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    cap.bind((ifname, 0))
    cap.settimeout(10)
    end = time.time() + 10
    while time.time() < end:
        frame = cap.recv(65535)
        if frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        if ip[12:16] != socket.inet_aton(src) or ip[16:20] != socket.inet_aton(dst):
            continue
        sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
        if sport == port and dport == port and len(ip) - ihl - 8 >= 36:
            return ip[ihl + 8:]
    return None


def main():
    ifname, src, dst, port, stranger = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    rnd = random.Random(int(sys.argv[6]))
    good = capture(ifname, src, dst, port)
    if good is None:
        print("no packet captured")
        return 1
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    counts = {"short": 0, "bad_hmac": 0, "replay": 0, "stranger": 0}

    def send(p, frm=src):
        raw.sendto(ip_udp(frm, dst, port, p), (dst, 0))
        time.sleep(0.004)

    def forged(p):
        send(p)
        counts["short" if len(p) < 20 else "bad_hmac"] += 1

    for _ in range(100):
        forged(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 1400))))
    for _ in range(50):
        forged(bytes(rnd.getrandbits(8) for _ in range(len(good))))
    for _ in range(20):
        send(good)
        counts["replay"] += 1
    for cut in (1, 19, 20, 21, 27, 28, 29, 35, 36, 37, len(good) - 1):
        forged(good[:cut])
    for _ in range(20):
        send(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(20, 200))), stranger)
        counts["stranger"] += 1
    for k, v in counts.items():
        print(k, v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
