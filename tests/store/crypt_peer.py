# Outside peer of the store's sealing: Python's `cryptography` AES-GCM. Reads lines of
# "seal|open <key hex> <data hex>" from the file named by the first argument and prints
# one line per request: the result in hex, or "-" for a text that does not open.
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

with open(sys.argv[1]) as f:
    for line in f:
        op, key, data = (line.split() + [""])[:3]
        aead = AESGCM(bytes.fromhex(key))
        data = bytes.fromhex(data)
        if op == "seal":
            nonce = os.urandom(12)
            print((nonce + aead.encrypt(nonce, data, None)).hex())
        else:
            try:
                print(aead.decrypt(data[:12], data[12:], None).hex())
            except InvalidTag:
                print("-")
