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


# Larger than any integer a document of the protocol holds: a placeholder
# value that marks where a real number stood.
_NUMBER_MARK = 10 ** 40


def is_canonical_json(text: str) -> bool:
    """True when `text` is canonical_json of its own value, except that a real
    number may be spelt in any form that reads back as the same number.

    Two correct writers may spell one double differently (a shortest form,
    or a 17-digit form whose last digit differs, as some JSON libraries
    write); both are compact and both read back as the same value, so the
    number's spelling is kept as sent and only the rest is compared.
    """
    import json
    spelt = []

    def keep(number_text):
        spelt.append(number_text)
        return _NUMBER_MARK + len(spelt) - 1

    try:
        doc = json.loads(text, parse_float=keep)
    except ValueError:
        return False
    out = canonical_json(doc)
    for i, number_text in enumerate(spelt):
        out = out.replace(str(_NUMBER_MARK + i), number_text, 1)
    return out == text
