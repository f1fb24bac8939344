"""Relay-side cryptography: the relay's secp256k1 key, the session key of a
member (SHA-256 of the ECDH x-coordinate), the check of a registration's
"auth" object and the enciphered payload (2-byte tag, 16-byte IV,
AES-256-CBC with PKCS#7). Written with python3-cryptography and the standard
library, independently of the kit's OpenSSL code."""

import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CURVE = ec.SECP256K1()
TAG = 2
IV = 16

# Result codes this relay answers (see the service README).
RET_OK = 2
RET_TOKEN = -1002
RET_BAD_CPUB = -2000
RET_PUBHASH = -2001
RET_HMAC = -2005
RET_ENC = -2006
RET_INNER = -2008
RET_STALE = -2009
RET_NO_AUTH = -2010
RET_UNKNOWN_HEARTBEAT = -2999

_HEX = set("0123456789abcdef")


class RelayKey:
    def __init__(self):
        self.private = ec.generate_private_key(CURVE)
        # The published text: compressed point, upper-case hex.
        self.pub_text = self.private.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint).hex().upper()

    def session_key(self, member_pub):
        x = self.private.exchange(ec.ECDH(), member_pub)
        return hashlib.sha256(x).digest()


def lower_hex(text, length=None):
    return isinstance(text, str) and set(text) <= _HEX and len(text) % 2 == 0 and (length is None or len(text) == length)


def check_auth(key, auth, uid, token=None, now_ms=None, window_ms=None):
    """(ret, session key or None, reason) for an "auth" object from member uid."""
    if not isinstance(auth, dict):
        return RET_NO_AUTH, None, "auth is not an object"
    want_hash = hashlib.md5(bytes.fromhex(key.pub_text)).hexdigest()
    if not lower_hex(auth.get("pubhash"), 32) or not hmac.compare_digest(auth["pubhash"], want_hash):
        return RET_PUBHASH, None, "pubhash"
    cpub = auth.get("cpub")
    try:
        if not (isinstance(cpub, str) and len(cpub) == 66 and cpub == cpub.upper()):
            raise ValueError("cpub form")
        member = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, bytes.fromhex(cpub))
    except ValueError:
        return RET_BAD_CPUB, None, "cpub"
    k = key.session_key(member)
    enc = auth.get("enc")
    if not lower_hex(enc) or not enc or not lower_hex(auth.get("iv"), 32) or not lower_hex(auth.get("hmac"), 16):
        return RET_HMAC, None, "field form"
    ct = bytes.fromhex(enc)
    mac = hmac.new(k, ct, hashlib.sha256).hexdigest()[:16]
    if not hmac.compare_digest(mac, auth["hmac"]):
        return RET_HMAC, None, "hmac"
    try:
        if len(ct) % 16:
            raise ValueError("length")
        d = Cipher(algorithms.AES(k), modes.CBC(bytes.fromhex(auth["iv"]))).decryptor()
        padded = d.update(ct) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        inner_text = (u.update(padded) + u.finalize()).decode()
        inner = json.loads(inner_text)
    except (ValueError, UnicodeDecodeError):
        return RET_ENC, None, "enc"
    if not isinstance(inner, dict) or list(inner) != ["atokenhash", "ts", "uid"] or \
            inner_text != json.dumps(inner, separators=(",", ":")):
        return RET_ENC, None, "inner form"
    if inner["uid"] != uid or inner["ts"] != auth.get("ts"):
        return RET_INNER, None, "inner uid or ts"
    if token is not None:
        want = hashlib.sha256((token + key.pub_text).encode()).hexdigest()
        if not hmac.compare_digest(str(inner["atokenhash"]), want):
            return RET_TOKEN, None, "atokenhash"
    if window_ms is not None and now_ms is not None and abs(now_ms - inner["ts"]) > window_ms:
        return RET_STALE, None, "stale ts"
    return RET_OK, k, ""


def encipher(k, plain, iv=None):
    iv = iv or os.urandom(IV)
    p = padding.PKCS7(128).padder()
    padded = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()
    ct = e.update(padded) + e.finalize()
    return hmac.new(k, ct, hashlib.sha256).digest()[:TAG] + iv + ct


def decipher(k, payload):
    """The plain payload, or None (short, not whole blocks, bad tag, bad padding)."""
    if len(payload) <= TAG + IV or (len(payload) - TAG - IV) % 16:
        return None
    ct = payload[TAG + IV:]
    if not hmac.compare_digest(hmac.new(k, ct, hashlib.sha256).digest()[:TAG], payload[:TAG]):
        return None
    try:
        d = Cipher(algorithms.AES(k), modes.CBC(payload[TAG:TAG + IV])).decryptor()
        padded = d.update(ct) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        plain = u.update(padded) + u.finalize()
    except ValueError:
        return None
    return plain or None
