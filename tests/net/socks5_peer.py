#!/usr/bin/env python3
"""A small SOCKS5 server (RFC 1928, RFC 1929) for the proxy client tests.

Usage: socks5_peer.py PORT|fd:N [USER PASSWORD]
Listens on 127.0.0.1:PORT, or on the listening socket handed over as
descriptor N. With USER and PASSWORD it demands user-name and
password authentication and checks them; CONNECT (domain name or IPv4) is
relayed to the target. Each authentication result is printed on stdout.
Written apart from the client under test, from the RFCs alone.
"""
import socket
import struct
import sys
import threading


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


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


def serve(conn, creds):
    try:
        ver, nmethods = recv_exact(conn, 2)
        methods = recv_exact(conn, nmethods)
        want = 2 if creds else 0
        if ver != 5 or want not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(bytes([5, want]))
        if creds:
            sub, ulen = recv_exact(conn, 2)
            user = recv_exact(conn, ulen)
            (plen,) = recv_exact(conn, 1)
            password = recv_exact(conn, plen)
            ok = sub == 1 and (user, password) == creds
            print("AUTH", "OK" if ok else "FAIL", user.decode(errors="replace"), flush=True)
            conn.sendall(b"\x01\x00" if ok else b"\x01\x01")
            if not ok:
                return
        ver, cmd, _rsv, atyp = recv_exact(conn, 4)
        if atyp == 3:
            (n,) = recv_exact(conn, 1)
            host = recv_exact(conn, n).decode()
        elif atyp == 1:
            host = socket.inet_ntoa(recv_exact(conn, 4))
        else:
            conn.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        (port,) = struct.unpack("!H", recv_exact(conn, 2))
        if ver != 5 or cmd != 1 or host not in ("127.0.0.1", "localhost"):
            conn.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")  # not allowed
            return
        try:
            out = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        bound = out.getsockname()
        conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(bound[0]) + struct.pack("!H", bound[1]))
        t = threading.Thread(target=pump, args=(out, conn), daemon=True)
        t.start()
        pump(conn, out)
        t.join(5)
        out.close()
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
    creds = None
    if len(sys.argv) >= 4:
        creds = (sys.argv[2].encode(), sys.argv[3].encode())
    srv = listener(sys.argv[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, creds), daemon=True).start()


if __name__ == "__main__":
    main()
