#!/usr/bin/env python3
"""A data-channel peer written apart from the daemon's code, for its tests.

Reads a static key file of its own accord and, line by line on stdin:
  E <id> <time> <payload-hex>   -> prints the packet as hex
  D <packet-hex>                -> prints "<id> <time> <payload-hex>" or "ERR <reason>"
Options: --key FILE --dir {bi,0,1} --cipher NAME|none --auth NAME|none
         [--keysize BYTES] [--no-iv] [--no-replay] [--short-form]
"""
import argparse
import hashlib
import hmac
import os
import sys
import warnings

warnings.simplefilter("ignore")

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish, TripleDES
except ImportError:  # older releases keep them in the main module
    Blowfish = algorithms.Blowfish
    TripleDES = algorithms.TripleDES

# name -> (algorithm class, default key bytes, block bytes, mode)
CIPHERS = {
    "BF-CBC": (Blowfish, 16, 8, "cbc"),
    "AES-128-CBC": (algorithms.AES, 16, 16, "cbc"),
    "AES-256-CBC": (algorithms.AES, 32, 16, "cbc"),
    "DES-EDE3-CBC": (TripleDES, 24, 8, "cbc"),
    "AES-128-CFB": (algorithms.AES, 16, 16, "cfb"),
    "AES-256-OFB": (algorithms.AES, 32, 16, "ofb"),
    "BF-OFB": (Blowfish, 16, 8, "ofb"),
}
DIGESTS = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "MD5": hashlib.md5, "SHA512": hashlib.sha512}

HEAD = "-----BEGIN Corvane Static key V1-----"
FOOT = "-----END Corvane Static key V1-----"


def read_keys(path):
    lines = open(path).read().split("\n")
    start = lines.index(HEAD)
    end = lines.index(FOOT)
    data = bytes.fromhex("".join(lines[start + 1:end]))
    assert len(data) == 256, len(data)
    return [data[0:128], data[128:256]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", default="bi")
    ap.add_argument("--cipher", default="BF-CBC")
    ap.add_argument("--auth", default="SHA1")
    ap.add_argument("--keysize", type=int, default=0)
    ap.add_argument("--no-iv", action="store_true")
    ap.add_argument("--no-replay", action="store_true")
    ap.add_argument("--short-form", action="store_true")
    a = ap.parse_args()

    keys = read_keys(a.key)
    out_index, in_index = {"bi": (0, 0), "0": (0, 1), "1": (1, 0)}[a.dir]

    cipher = None if a.cipher == "none" else CIPHERS[a.cipher]
    digest = None if a.auth == "none" else DIGESTS[a.auth]
    use_iv = not a.no_iv
    pid_len = 0 if a.no_replay else (4 if a.short_form else 8)

    def cipher_key(k):
        n = a.keysize or cipher[1]
        return k[0:n]

    def hmac_key(k):
        return k[64:64 + digest().digest_size]

    def make(k, iv):
        alg, _, _, mode = cipher
        m = {"cbc": modes.CBC, "cfb": modes.CFB, "ofb": modes.OFB}[mode]
        return Cipher(alg(cipher_key(k)), m(iv))

    def pid_bytes(pid, t, length):
        if length == 0:
            return b""
        b = pid.to_bytes(4, "big")
        if length == 8:
            b += (t & 0xFFFFFFFF).to_bytes(4, "big")
        return b

    def encrypt(pid, t, payload):
        k = keys[out_index]
        if cipher:
            alg, _, block, mode = cipher
            if mode == "cbc":
                iv = os.urandom(block) if use_iv else bytes(block)
                p = padding.PKCS7(block * 8).padder()
                plain = p.update(pid_bytes(pid, t, pid_len) + payload) + p.finalize()
                e = make(k, iv).encryptor()
                body = e.update(plain) + e.finalize()
            else:
                iv = pid_bytes(pid, t, 8) + bytes(block - 8)
                e = make(k, iv).encryptor()
                body = e.update(payload) + e.finalize()
            body = (iv if use_iv else b"") + body
        else:
            body = pid_bytes(pid, t, pid_len) + payload
        if digest:
            body = hmac.new(hmac_key(k), body, digest).digest() + body
        return body

    def decrypt(packet):
        k = keys[in_index]
        if digest:
            n = digest().digest_size
            if len(packet) < n:
                return "ERR short"
            if not hmac.compare_digest(hmac.new(hmac_key(k), packet[n:], digest).digest(), packet[:n]):
                return "ERR hmac"
            packet = packet[n:]
        pid, t = 0, 0
        if cipher:
            alg, _, block, mode = cipher
            iv = bytes(block)
            if use_iv:
                iv, packet = packet[:block], packet[block:]
            d = make(k, iv).decryptor()
            plain = d.update(packet) + d.finalize()
            if mode == "cbc":
                u = padding.PKCS7(block * 8).unpadder()
                plain = u.update(plain) + u.finalize()
                head, plain = plain[:pid_len], plain[pid_len:]
            else:
                head = iv[:8]
        else:
            head, plain = packet[:pid_len], packet[pid_len:]
        if len(head) >= 4:
            pid = int.from_bytes(head[0:4], "big")
        if len(head) == 8:
            t = int.from_bytes(head[4:8], "big")
        return "%d %d %s" % (pid, t, plain.hex())

    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "E":
            payload = bytes.fromhex(f[3]) if len(f) > 3 else b""
            print(encrypt(int(f[1]), int(f[2]), payload).hex())
        elif f[0] == "D":
            try:
                print(decrypt(bytes.fromhex(f[1])))
            except Exception as ex:  # a refused packet is an answer, not a crash
                print("ERR %s" % type(ex).__name__)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
