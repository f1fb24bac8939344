"""Signature and digest rules of the service, as the service checks them."""

import base64
import hashlib
import hmac

SIGNATURE_PREFIX = "Corbalith "


def signature(message: bytes, key: bytes) -> str:
    """"Corbalith " + Base64(HMAC-SHA256(key, message))."""
    mac = hmac.new(key, message, hashlib.sha256).digest()
    return SIGNATURE_PREFIX + base64.b64encode(mac).decode("ascii")


def signature_matches(header_value: str, message: bytes, key: bytes) -> bool:
    return hmac.compare_digest(header_value.encode("utf-8", "surrogateescape"),
                               signature(message, key).encode("ascii"))


def verify_ikey_proof(ikey: bytes, word: str, ctimestamp: str) -> str:
    """The key proof of the token refresh.

    H = lower-case hex SHA-256 of (lower-case hex of ikey, then the word);
    proof = Base64 SHA-256 of (H, then the decimal server time text).
    """
    h = hashlib.sha256((ikey.hex() + word).encode("ascii")).hexdigest()
    return base64.b64encode(hashlib.sha256((h + ctimestamp).encode("ascii")).digest()).decode("ascii")


def canonical_json(value) -> str:
    """Compact JSON, keys in ascending order, UTF-8 text unescaped."""
    import json
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
