#!/usr/bin/env python3
# Source of the key-schedule vector in link_handshake_test.cpp: RFC 5869 HKDF-SHA256 written
# out with the standard library only, independent of the node's OpenSSL calls.
import hashlib
import hmac

shared_x = bytes(range(1, 33))
challenge = bytes([0xAB]) * 32
nonce = bytes([0xCD]) * 32
info = b"vemo-peer-v1/directions"

prk = hmac.new(challenge + nonce, shared_x, hashlib.sha256).digest()
okm, block, counter = b"", b"", 1
while len(okm) < 64:
    block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
    okm += block
    counter += 1
print(okm[:64].hex())
