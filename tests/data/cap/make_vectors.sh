#!/usr/bin/env bash
# Makes the signature vectors in this folder. Run once by hand; the tests only
# read the files it writes and never run this script or any other program.
# Needs the openssl command line and python3 (for an encoder independent of ours
# and for the two tiny keys, which openssl will not generate).
set -euo pipefail
cd "$(dirname "$0")"

# The arguments and the token. The token carries a member outside the checked
# set ("aud") and keys whose code-point order differs from their UTF-16 order.
python3 - <<'PY'
import json, hashlib
def canon(v):
    return json.dumps(v, sort_keys=True, ensure_ascii=True, separators=(",", ":"), allow_nan=False).encode("ascii")
args = {"path": "notes/a.txt", "content": "hello\nw\u00f6rld \U0001F600", "append": False, "lines": [1, 2, 3]}
token = {
    "v": 1, "typ": "quorvane.cap", "key_id": "box-test-1", "tool": "write_file",
    "args_hash": "sha256:" + hashlib.sha256(canon(args)).hexdigest(),
    "request_id": "rq-1", "call_id": "call-1", "iat": 1749999990, "exp": 1750000300,
    "nonce": "n-0001", "aud": "desktop", "ext": {"\U0001F600": 1, "\uff61": 2, "caf\u00e9": "/x\ty"},
}
open("args.json", "w").write(json.dumps(args, ensure_ascii=False, indent=1) + "\n")
open("token.json", "w").write(json.dumps(token, ensure_ascii=False, indent=1) + "\n")
open("token.canonical", "wb").write(canon(token))
PY

sign() {  # key salt out
  openssl dgst -sha256 -sign "$1" -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:sha256 \
    -sigopt rsa_pss_saltlen:"$2" token.canonical | base64 -w0 > "$3"
}
for bits in 2048 2049; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out key$bits.pem 2>/dev/null
  openssl pkey -in key$bits.pem -pubout -out pub$bits.spki.pem
  openssl rsa -in key$bits.pem -RSAPublicKey_out -out pub$bits.pkcs1.pem 2>/dev/null
  sign key$bits.pem max sig$bits.max.b64
  sign key$bits.pem 32 sig$bits.salt32.b64
done

# Two tiny keys, 265 and 266 bits, built from primes found by python3 and written
# with openssl asn1parse. A 266-bit key leaves room for a salt of 0 bytes.
python3 - <<'PY'
import random
def is_prime(n):
    if n < 2: return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0: return n == p
    d, s = n - 1, 0
    while d % 2 == 0: d //= 2; s += 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        x = pow(a, d, n)
        if x in (1, n - 1): continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1: break
        else: return False
    return True
rng = random.Random(2049)
def prime(bits):
    while True:
        c = rng.getrandbits(bits) | (1 << (bits - 1)) | (1 << (bits - 2)) | 1
        if is_prime(c): return c
for bits in (265, 266):
    e = 65537
    while True:
        p, q = prime(bits // 2), prime(bits - bits // 2)
        n = p * q
        if n.bit_length() == bits and p != q and (p - 1) % e and (q - 1) % e: break
    d = pow(e, -1, (p - 1) * (q - 1))
    conf = ["asn1=SEQUENCE:k", "[k]", "ver=INTEGER:0", f"n=INTEGER:0x{n:X}", f"e=INTEGER:0x{e:X}",
            f"d=INTEGER:0x{d:X}", f"p=INTEGER:0x{p:X}", f"q=INTEGER:0x{q:X}", f"dp=INTEGER:0x{d % (p-1):X}",
            f"dq=INTEGER:0x{d % (q-1):X}", f"qi=INTEGER:0x{pow(q, -1, p):X}"]
    open(f"key{bits}.conf", "w").write("\n".join(conf) + "\n")
PY
for bits in 265 266; do
  openssl asn1parse -genconf key$bits.conf -out key$bits.der >/dev/null
  openssl pkey -inform DER -in key$bits.der -out key$bits.pem
  openssl rsa -in key$bits.pem -RSAPublicKey_out -out pub$bits.pkcs1.pem 2>/dev/null
  rm -f key$bits.der key$bits.conf
done
sign key266.pem 0 sig266.salt0.b64
