#!/usr/bin/env python3
"""Captures one data-channel datagram that this namespace's daemon sends to its
peer, then sends, from the same address and port, the same datagram again
(a replay), a copy with a damaged HMAC and a truncated copy.

Usage: inject.py IFNAME SRC_IP DST_IP PORT
"""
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


def main():
    ifname, src, dst, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL: outgoing frames too
    cap.bind((ifname, 0))
    cap.settimeout(10)
    payload = None
    end = time.time() + 10
    while payload is None and time.time() < end:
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
        if sport == port and dport == port:
            payload = ip[ihl + 8:]
    if payload is None:
        print("no packet captured")
        return 1

    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    damaged = bytes([payload[0] ^ 0xFF]) + payload[1:]
    for p in (payload, damaged, payload[:10]):
        raw.sendto(ip_udp(src, dst, port, p), (dst, 0))
        time.sleep(0.2)
    print("sent %d" % len(payload))
    return 0


if __name__ == "__main__":
    sys.exit(main())
