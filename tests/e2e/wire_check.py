#!/usr/bin/python3
"""Reads a capture file and prints what the wire tests check, one record a line.

Independent of the daemon: a tiny reader of the classic pcap format, its own
IPv4/UDP/TCP parsing and its own TCP checksum.

  wire_check.py udp FILE PORT    one line per UDP datagram to or from PORT:
                                 "<time> <source address> <payload length> <payload hex>"
  wire_check.py syn FILE         one line per TCP SYN / SYN-ACK:
                                 "<SYN|SYNACK> mss=<n|none> csum=<ok|bad>"
  wire_check.py send ADDR PORT RATE SECONDS SIZE
                                 sends SIZE-byte UDP datagrams to ADDR:PORT
                                 at RATE bytes per second for SECONDS
"""
import socket
import time
import struct
import sys

LINKTYPE_ETHERNET = 1
LINKTYPE_RAW = 101
LINKTYPE_RAW_OLD = 12
LINKTYPE_LINUX_SLL = 113
LINKTYPE_LINUX_SLL2 = 276


def packets(path):
    """Yields (time, IPv4 packet bytes) of every IPv4 packet in the file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        endian = ">"
    else:
        raise SystemExit("not a classic pcap file (use -F pcap)")
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        frame = data[off:off + incl]
        off += incl
        t = sec + frac / (1e9 if nano else 1e6)
        if linktype == LINKTYPE_ETHERNET:
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype in (LINKTYPE_RAW, LINKTYPE_RAW_OLD):
            ip = frame
        elif linktype == LINKTYPE_LINUX_SLL:
            if frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        elif linktype == LINKTYPE_LINUX_SLL2:
            if frame[0:2] != b"\x08\x00":
                continue
            ip = frame[20:]
        else:
            raise SystemExit("unknown link type %d" % linktype)
        if len(ip) >= 20 and ip[0] >> 4 == 4:
            yield t, ip


def ones_sum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def tcp_checksum_ok(ip, ihl, total):
    seg = ip[ihl:total]
    pseudo = ip[12:20] + struct.pack("!BBH", 0, 6, len(seg))
    # Summing the segment with its checksum field in place gives 0xFFFF when it is right.
    return ones_sum(pseudo + seg) == 0xFFFF


def cmd_udp(path, port):
    for t, ip in packets(path):
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < ihl + 8:
            continue
        sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
        if port not in (sport, dport):
            continue
        payload = ip[ihl + 8:ihl + ulen]
        print("%.6f %s %d %s" % (t, ".".join(str(b) for b in ip[12:16]), len(payload), payload.hex()))


def cmd_syn(path):
    for _t, ip in packets(path):
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        if ip[9] != 6 or total > len(ip) or total < ihl + 20:
            continue
        tcp = ip[ihl:total]
        flags = tcp[13]
        if not flags & 0x02:
            continue
        kind = "SYNACK" if flags & 0x10 else "SYN"
        hlen = (tcp[12] >> 4) * 4
        mss = "none"
        i = 20
        while i < hlen:
            k = tcp[i]
            if k == 0:
                break
            if k == 1:
                i += 1
                continue
            if i + 1 >= hlen or tcp[i + 1] < 2:
                break
            if k == 2 and tcp[i + 1] == 4:
                mss = str(struct.unpack("!H", tcp[i + 2:i + 4])[0])
            i += tcp[i + 1]
        print("%s mss=%s csum=%s" % (kind, mss, "ok" if tcp_checksum_ok(ip, ihl, total) else "bad"))


def cmd_send(addr, port, rate, seconds, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data = bytes(size)
    start = time.monotonic()
    sent = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        if sent < rate * now:
            try:
                s.sendto(data, (addr, port))
            except OSError:
                pass  # a full device queue or an ICMP error: keep going
            sent += size
        else:
            time.sleep(0.001)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "udp":
        cmd_udp(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "syn":
        cmd_syn(sys.argv[2])
    elif len(sys.argv) >= 7 and sys.argv[1] == "send":
        cmd_send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
