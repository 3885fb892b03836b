#!/usr/bin/env python3
"""An HTTP CONNECT proxy for the proxy client tests that demands one kind of
authentication and checks the answer with its own computation.

Usage: http_proxy_peer.py PORT|fd:N MODE USER PASSWORD
MODE: basic, digest, digest-sess or ntlm (NTLMv1 and NTLMv2 responses are
both checked, the version told by the response length). Listens on
127.0.0.1:PORT, or on the listening socket handed over as descriptor N, and relays an authenticated CONNECT to 127.0.0.1:port.
Each verdict is printed on stdout ("OK basic alice", "FAIL ntlm2 ...").
The Digest computation follows RFC 2617 with hashlib; the NTLM one follows
MS-NLMP with an MD4 written here, hmac, and DES from the cryptography module.
"""
import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older cryptography releases
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

REALM = "corvane, test realm"


# ---------------------------------------------------------------- MD4 (RFC 1320)
def _rol(x, s):
    x &= 0xFFFFFFFF
    return ((x << s) | (x >> (32 - s))) & 0xFFFFFFFF


def md4(data):
    msg = bytearray(data)
    bitlen = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bitlen)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", bytes(msg[off:off + 64]))
        aa, bb, cc, dd = a, b, c, d
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)
        h = lambda x_, y, z: x_ ^ y ^ z
        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = _rol(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1:
                d = _rol(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2:
                c = _rol(c + f(d, a, b) + x[k], s)
            else:
                b = _rol(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = _rol(a + g(b, c, d) + x[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = _rol(d + g(a, b, c) + x[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = _rol(c + g(d, a, b) + x[k] + 0x5A827999, s)
            else:
                b = _rol(b + g(c, d, a) + x[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = _rol(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = _rol(d + h(a, b, c) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = _rol(c + h(d, a, b) + x[k] + 0x6ED9EBA1, s)
            else:
                b = _rol(b + h(c, d, a) + x[k] + 0x6ED9EBA1, s)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# ---------------------------------------------------------------- NTLM (MS-NLMP)
def des_key_from_7(k7):
    bits = int.from_bytes(k7, "big")
    out = bytearray()
    for i in range(8):
        seven = (bits >> (56 - 7 * (i + 1))) & 0x7F
        byte = seven << 1
        if bin(byte).count("1") % 2 == 0:
            byte |= 1
        out.append(byte)
    return bytes(out)


def des_encrypt(key8, block):
    enc = Cipher(TripleDES(key8 * 3), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def ntlmv1_response(password, challenge):
    h = nt_hash(password) + b"\0" * 5
    return b"".join(des_encrypt(des_key_from_7(h[i:i + 7]), challenge) for i in (0, 7, 14))


def ntlmv2_proof(user, domain, password, challenge, blob):
    key = hmac.new(nt_hash(password), (user.upper() + domain).encode("utf-16-le"), hashlib.md5).digest()
    return hmac.new(key, challenge + blob, hashlib.md5).digest()


def av_pair(av_id, value):
    return struct.pack("<HH", av_id, len(value)) + value


# A challenge of the size real servers send: target name, version, and target
# information naming the domain and the proxy host in every form, a time stamp
# and the end mark (about 300 characters of Base64).
TARGET_NAME = "CORP".encode("utf-16-le")
TARGET_INFO = (av_pair(2, "CORP".encode("utf-16-le")) + av_pair(1, "PROXY01".encode("utf-16-le"))
               + av_pair(4, "corp.example.com".encode("utf-16-le"))
               + av_pair(3, "proxy01.corp.example.com".encode("utf-16-le"))
               + av_pair(5, "corp.example.com".encode("utf-16-le"))
               + av_pair(7, struct.pack("<Q", 133000000000000000)) + av_pair(0, b""))
BLOB_TARGET_INFO_MAX = 96  # the client copies no more of it into its blob


def make_type2(challenge):
    flags = 0x00000202 | 0x00800000 | 0x00010000  # OEM, NTLM, target info, target type domain
    head_len = 56
    msg = b"NTLMSSP\0" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(TARGET_NAME), len(TARGET_NAME), head_len)
    msg += struct.pack("<I", flags) + challenge + b"\0" * 8
    msg += struct.pack("<HHI", len(TARGET_INFO), len(TARGET_INFO), head_len + len(TARGET_NAME))
    msg += bytes([10, 0, 0x61, 0x4a, 0, 0, 0, 15])  # version
    return msg + TARGET_NAME + TARGET_INFO


def sec_buf(msg, off):
    ln, _mx, start = struct.unpack("<HHI", msg[off:off + 8])
    return msg[start:start + ln]


def check_type3(msg, challenge, user_cfg, password):
    if msg[:8] != b"NTLMSSP\0" or struct.unpack("<I", msg[8:12])[0] != 3:
        return "bad type 3"
    nt = sec_buf(msg, 20)
    user = sec_buf(msg, 36).decode()
    domain = sec_buf(msg, 28).decode()
    want_domain, _, want_user = user_cfg.rpartition("\\")
    if user != want_user or domain != want_domain:
        return "bad names %r %r" % (user, domain)
    if len(nt) == 24:
        return "v1" if nt == ntlmv1_response(password, challenge) else "bad v1 response"
    blob = nt[16:]
    ti = TARGET_INFO[:BLOB_TARGET_INFO_MAX]
    if blob[:2] != b"\x01\x01" or blob[28:28 + len(ti)] != ti:
        return "bad v2 blob"
    return "v2" if nt[:16] == ntlmv2_proof(user, domain, password, challenge, blob) else "bad v2 response"


# ---------------------------------------------------------------- Digest (RFC 2617)
def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_digest(text):
    out, i = {}, 0
    while i < len(text):
        while i < len(text) and text[i] in " ,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        key = text[i:eq].strip()
        i = eq + 1
        if i < len(text) and text[i] == '"':
            j = text.index('"', i + 1)
            out[key] = text[i + 1:j]
            i = j + 1
        else:
            j = text.find(",", i)
            j = len(text) if j < 0 else j
            out[key] = text[i:j].strip()
            i = j
    return out


def digest_expected(f, password, sess):
    ha1 = md5hex("%s:%s:%s" % (f["username"], f["realm"], password))
    if sess:
        raw = hashlib.md5(("%s:%s:%s" % (f["username"], f["realm"], password)).encode()).digest()
        ha1 = hashlib.md5(raw + (":%s:%s" % (f["nonce"], f["cnonce"])).encode()).hexdigest()
    ha2 = md5hex("CONNECT:%s" % f["uri"])
    return md5hex(":".join([ha1, f["nonce"], f["nc"], f["cnonce"], f["qop"], ha2]))


# ---------------------------------------------------------------- the proxy
def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    lines = data.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return lines[0], headers


def pump(src, dst):
    try:
        while True:
            data = src.recv(4096)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def tunnel(conn, target):
    port = int(target.rsplit(":", 1)[1])
    out = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn.sendall(b"HTTP/1.0 200 Connection established\r\nProxy-agent: corvane-test\r\n\r\n")
    t = threading.Thread(target=pump, args=(out, conn), daemon=True)
    t.start()
    pump(conn, out)
    t.join(5)
    out.close()


def deny(conn, challenge_header):
    conn.sendall(("HTTP/1.0 407 Proxy Authentication Required\r\n%s\r\nContent-Length: 0\r\n\r\n"
                  % challenge_header).encode())


NONCE = base64.b64encode(os.urandom(12)).decode()
OPAQUE = "op4que"


def serve(conn, mode, user, password):
    try:
        first, headers = read_request(conn)
        method, target, _ver = first.split(" ")
        if method != "CONNECT":
            return
        auth = headers.get("proxy-authorization", "")
        if mode == "basic":
            want = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            if auth == want:
                print("OK basic", user, flush=True)
                tunnel(conn, target)
            else:
                print("FAIL basic", flush=True)
                deny(conn, 'Proxy-Authenticate: Basic realm="%s"' % REALM)
        elif mode in ("digest", "digest-sess"):
            sess = mode == "digest-sess"
            if not auth.startswith("Digest "):
                deny(conn, 'Proxy-Authenticate: Digest realm="%s", nonce="%s", qop="auth", algorithm=%s, '
                           'opaque="%s"' % (REALM, NONCE, "MD5-sess" if sess else "MD5", OPAQUE))
                return
            f = parse_digest(auth[7:])
            ok = (f.get("username") == user and f.get("realm") == REALM and f.get("nonce") == NONCE
                  and f.get("uri") == target and f.get("opaque") == OPAQUE and f.get("qop") == "auth"
                  and f.get("nc") == "00000001" and f.get("response") == digest_expected(f, password, sess))
            print("OK" if ok else "FAIL", mode, f.get("username"), flush=True)
            if ok:
                tunnel(conn, target)
            else:
                conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
        elif mode == "ntlm":
            if not auth.startswith("NTLM "):
                deny(conn, "Proxy-Authenticate: NTLM")
                return
            t1 = base64.b64decode(auth[5:])
            if t1[:8] != b"NTLMSSP\0" or struct.unpack("<I", t1[8:12])[0] != 1:
                print("FAIL ntlm type1", flush=True)
                return
            challenge = os.urandom(8)
            conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM %s\r\n"
                          "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"
                          % base64.b64encode(make_type2(challenge)).decode()).encode())
            first, headers = read_request(conn)
            auth = headers.get("proxy-authorization", "")
            if not auth.startswith("NTLM "):
                print("FAIL ntlm no type3", flush=True)
                return
            verdict = check_type3(base64.b64decode(auth[5:]), challenge, user, password)
            if verdict in ("v1", "v2"):
                print("OK ntlm", verdict, flush=True)
                tunnel(conn, first.split(" ")[1])
            else:
                print("FAIL ntlm", verdict, flush=True)
                conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
    except (EOFError, OSError, ValueError):
        pass
    finally:
        conn.close()


def listener(where):
    """The listening socket: handed over as "fd:N", or bound here to a port."""
    if where.startswith("fd:"):
        return socket.socket(fileno=int(where[3:]))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(where)))
    srv.listen(8)
    return srv


def main():
    mode, user, password = sys.argv[2], sys.argv[3], sys.argv[4]
    srv = listener(sys.argv[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode, user, password), daemon=True).start()


if __name__ == "__main__":
    main()
