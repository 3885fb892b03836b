#!/usr/bin/env python3
# Writes the seed inputs of the fuzz targets (run from anywhere; rewrites fuzz/corpus/<target>/).
import os, struct

here = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    d = os.path.join(here, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def csum(b, acc=0):
    if len(b) & 1:
        b += b'\0'
    for i in range(0, len(b), 2):
        acc += b[i] << 8 | b[i + 1]
    while acc >> 16:
        acc = (acc & 0xffff) + (acc >> 16)
    return acc

# decrypt: [settings][op][len][bytes]...; op 2 encrypts, 3 replays with a XOR, 0 raw, 1 signed, 4 clock
for s in range(12):
    rec = bytes([2, 5, 0]) + b'hello' + bytes([2, 20, 0]) + b'a second payload....' + bytes([3, 1, 0, 0])
    rec += bytes([3, 1, 0x80]) + bytes([4, 1, 30]) + bytes([0, 8]) + b'\0' * 8 + bytes([1, 12]) + b'\0\0\0\1' * 3
    put('fuzz_decrypt', 'settings%02d' % s, bytes([s]) + rec)

# stream: [mtu][piece length, 2 bytes][bytes]...
def framed(p):
    return struct.pack('>H', len(p)) + p
s = framed(b'first packet') + framed(b'x' * 300) + framed(b'third')
put('fuzz_stream', 'three_in_one', bytes([2]) + struct.pack('>H', len(s) - 1) + s)
put('fuzz_stream', 'split', bytes([2]) + b'\0\0' + s[:1] + b'\0\x04' + s[1:6] + struct.pack('>H', len(s) - 7) + s[6:])
put('fuzz_stream', 'bad_length', bytes([0]) + b'\0\x09' + framed(b'ok') + b'\xff\xff' + b'xxxx')

# keyfile: [flags][text]
key = bytes((i * 37 + 11) & 0xff for i in range(256))
lines = [key[i:i + 16].hex() for i in range(0, 256, 16)]
text = '#\n# 2048 bit Corvane static key\n#\n-----BEGIN Corvane Static key V1-----\n' + '\n'.join(lines) + '\n-----END Corvane Static key V1-----\n'
put('fuzz_keyfile', 'two_keys', bytes([3]) + text.encode())
put('fuzz_keyfile', 'one_key', bytes([1]) + ('-----BEGIN Corvane Static key V1-----\n' + '\n'.join(lines[:8]) + '\n-----END Corvane Static key V1-----\n').encode())
put('fuzz_keyfile', 'no_footer', bytes([0]) + text.split('-----END')[0].upper().replace('\n', ' \t\n').encode())

# parse_line: [n and level][line]
for i, l in enumerate(['verb 4 # comment', 'remote "my host" 1194 udp', "setenv A 'b\\c'", 'route a\\ b "x\\"y" \'\'',
                       'push "route 10.0.0.0 255.255.255.0"', '; comment', 'x' * 300]):
    put('fuzz_parse_line', 'line%d' % i, bytes([15 | (0x80 if i & 1 else 0)]) + l.encode())

# config: [mask][text]
conf = """dev tun
proto udp
remote 192.0.2.1 1194
ifconfig 10.8.0.1 10.8.0.2
tun-mtu 1400
fragment 1300
comp-lzo adaptive
cipher AES-128-CBC
auth SHA256
ping 10
ping-restart 60
route 10.9.0.0 255.255.0.0
setenv FORWARD_COMPATIBLE 1
setenv-safe FOO bar
mode server
push "route 10.10.0.0 255.255.0.0"
push-reset
management 127.0.0.1 7505
<connection>
remote 198.51.100.7 443
proto tcp-client
</connection>
<ca>
-----BEGIN CERTIFICATE-----
AAAA
-----END CERTIFICATE-----
</ca>
key-direction 1
unknown-directive x
"""
for m in range(4):
    put('fuzz_config', 'mask%d' % m, bytes([m]) + conf.encode())

# pull: [mask][list]
put('fuzz_pull', 'reply', bytes([0]) + b'route 10.0.0.0 255.255.255.0,topology subnet,ping 10,ping-restart 60,'
    b'ifconfig 10.8.0.2 255.255.255.0,dhcp-option DNS 192.0.2.53,comp-lzo yes,route-gateway 10.8.0.1,'
    b'redirect-gateway def1,echo hello,setenv-safe X y,tun-mtu 1400,secret /etc/passwd,config /tmp/x')
put('fuzz_pull', 'no_routes', bytes([1]) + b'route 10.0.0.0,route-delay 2,persist-tun,verb 9,mute 5')

# lzo: [flags][payload]; bit 1 set: compress and back
put('fuzz_lzo', 'roundtrip', bytes([0x0a]) + (b'abcdefgh' * 100))
put('fuzz_lzo', 'roundtrip_cipher', bytes([0x0b]) + bytes(range(256)) * 3)
put('fuzz_lzo', 'none_byte', bytes([0]) + b'\xfa' + b'payload')
put('fuzz_lzo', 'lzo_byte', bytes([1]) + b'\x66\x11\0\0')

# fragment: [settings][op][len, 2 bytes][bytes]...
big = bytes(i & 0xff for i in range(1400))
for s in (0, 1, 2, 3, 4, 7):
    rec = bytes([1]) + struct.pack('>H', len(big)) + big + b'\0' + bytes([1]) + struct.pack('>H', 100) + big[:100] + b'\1'
    rec += bytes([0]) + struct.pack('>H', 8) + struct.pack('>I', (1 | 5 << 2 | 0 << 10)) + b'abcd'
    rec += bytes([2]) + struct.pack('>H', 1) + b'\x0b'
    put('fuzz_fragment', 'settings%d' % s, bytes([s]) + rec)

# ipv4: [type, hooks, mss][packet]
def syn(opts):
    tcp = struct.pack('>HHIIBBHHH', 40000, 80, 1, 0, ((20 + len(opts)) // 4) << 4, 2, 65535, 0, 0) + opts
    ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0, bytes([10, 8, 0, 2]), bytes([10, 8, 0, 1]))
    ck = ~csum(ip[12:20] + struct.pack('>HH', 6, len(tcp)) + tcp) & 0xffff
    return ip + tcp[:16] + struct.pack('>H', ck) + tcp[18:]
put('fuzz_ipv4', 'syn', bytes([0x02]) + syn(b'\x02\x04\x05\xb4\x01\x03\x03\x07'))
put('fuzz_ipv4', 'syn_odd', bytes([0x42]) + syn(b'\x01\x02\x04\x05\xb4\x00\x00\x00'))
eth = b'\xff' * 6 + b'\x02\0\0\0\0\1' + b'\x08\x00'
bootp = bytes([2, 1, 6, 0]) + b'\0' * 236 + b'\x63\x82\x53\x63'
opts = bytes([53, 1, 5, 3, 4, 10, 8, 0, 1, 3, 8, 192, 0, 2, 1, 192, 0, 2, 2, 0, 255])
udp = struct.pack('>HHHH', 67, 68, 8 + len(bootp) + len(opts), 0) + bootp + opts
ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes([10, 8, 0, 1]), bytes([10, 8, 0, 2]))
put('fuzz_ipv4', 'dhcp_ack_tap', bytes([0x05]) + eth + ip + udp)
put('fuzz_ipv4', 'dhcp_ack_tun', bytes([0x04]) + ip + udp)

# the older targets
put('fuzz_base64', 'text', b'aGVsbG8gd29ybGQ=\nline two\n')
put('fuzz_peer_text', 'challenge', b'CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:Please enter token PIN')

# link_road: [instance][op][len, 2 bytes][bytes]...; op 2 a peer's payload, 3 the same after the OCC marker
ping = bytes([0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48])
def rec(op, b):
    return bytes([op]) + struct.pack('>H', len(b)) + b
occ = (rec(3, b'\0') + rec(3, b'\2\x05\xdc') + rec(3, b'\1V4,dev-type tun,link-mtu 1541,tun-mtu 1500\0') +
       rec(3, b'\4') + rec(3, b'\5\x05\xdc\x05\xdc') + rec(2, ping) + rec(2, b'\x45' + b'\0' * 39) +
       rec(0, b'\0' * 40) + rec(1, b'\0' * 40) + rec(4, b'\x10') + rec(3, b'\6'))
for s in (0, 1, 2, 4 | 8, 1 | 4 | 8, 2 | 4 | 8 | 16, 2 | 32, 16):
    put('fuzz_link_road', 'instance%02d' % s, bytes([s]) + occ)

# control: [settings][op][len][bytes]...; op 2 client step to server, 3 server step to client,
# 6 client text, 4 last client packet bent, 5 clock
hs = bytes([2, 0, 3, 0]) * 40
for s in (0, 1, 2, 3, 4, 5):
    put('fuzz_control', 'handshake%d' % s, bytes([s]) + hs + bytes([6, 13]) + b'PUSH_REQUEST\0' + hs[:40] +
        bytes([4, 2, 0, 1]) + bytes([5, 1, 30]) + hs[:16])
put('fuzz_control', 'stranger', bytes([1]) + bytes([1, 14, 0x38]) + b'\0' * 13 + bytes([0, 2, 0x20, 0]))
