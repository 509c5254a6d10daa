# Outside peer of the store's sealing: Python's `cryptography` AES-GCM. Reads a JSON list
# of {"op": "seal" | "open", "key": hex, "data": hex} from the file named by the first
# argument and prints a JSON list of hex results (null for a text that does not open).
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

with open(sys.argv[1]) as f:
    requests = json.load(f)
results = []
for r in requests:
    aead = AESGCM(bytes.fromhex(r["key"]))
    data = bytes.fromhex(r["data"])
    if r["op"] == "seal":
        nonce = os.urandom(12)
        results.append((nonce + aead.encrypt(nonce, data, None)).hex())
    else:
        try:
            results.append(aead.decrypt(data[:12], data[12:], None).hex())
        except InvalidTag:
            results.append(None)
print(json.dumps(results))
