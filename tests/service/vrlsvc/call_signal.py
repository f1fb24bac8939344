"""Signals as the service reads them off the wire.

A signal is one compact JSON object. Its members:

  c   category: 1 call signal, 100 application signal, 1000 kit command
  g   type (for category 1 one of CALL_SIGNAL_NAMES)
  f   sender's user id            t   receiver's user id (-1: the service)
  s   call session id             l   seconds the signal stays valid
  ts  server time of sending, ms  id  version-4 UUID, lower case
  o   option body                 i   info body

"o" and "i" are left out when they are null: a present member is never null.
parse() returns the members as a dict and raises ValueError on any member that
is missing, of the wrong type or out of its range, and on unknown members.
"""

import json
import uuid

CALL_SIGNAL_NAMES = {
    1: "invite",
    2: "sid_request",
    3: "sid_created",
    4: "ring",
    5: "server_ring",
    6: "accept",
    7: "reject",
    8: "cancel",
    9: "end",
    10: "busy",
    20: "member_operation",
    21: "member_state",
    22: "member_state_request",
    24: "extension_op",
    30: "state_sync",
    31: "state_info",
    32: "new_relays",
}
CATEGORIES = (1, 100, 1000)
INT32 = (-(2 ** 31), 2 ** 31 - 1)
INT64 = (-(2 ** 63), 2 ** 63 - 1)
UINT32 = (0, 2 ** 32 - 1)
REQUIRED = {"c": INT32, "g": INT32, "f": INT64, "t": INT64, "s": INT64, "l": UINT32, "ts": INT64}
OPTIONAL = ("o", "i")


def _integer(doc, key, bounds):
    value = doc.get(key)
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError("%s is not an integer: %r" % (key, value))
    if not bounds[0] <= value <= bounds[1]:
        raise ValueError("%s out of range: %d" % (key, value))
    return value


def check_uuid(text):
    if not isinstance(text, str) or len(text) != 36:
        raise ValueError("id is not a 36-character text: %r" % (text,))
    parsed = uuid.UUID(text)
    if str(parsed) != text:
        raise ValueError("id is not in lower-case canonical form: %s" % text)
    if parsed.version != 4 or parsed.variant != uuid.RFC_4122:
        raise ValueError("id is not a version-4 RFC 4122 UUID: %s" % text)
    return text


def parse(text):
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise ValueError("a signal is a JSON object")
    unknown = set(doc) - set(REQUIRED) - set(OPTIONAL) - {"id"}
    if unknown:
        raise ValueError("unknown members: %s" % sorted(unknown))
    out = {key: _integer(doc, key, bounds) for key, bounds in REQUIRED.items()}
    if out["c"] not in CATEGORIES:
        raise ValueError("unknown category %d" % out["c"])
    out["id"] = check_uuid(doc.get("id"))
    for key in OPTIONAL:
        if key in doc and doc[key] is None:
            raise ValueError("%s is present but null" % key)
        if key in doc:
            out[key] = doc[key]
    out["name"] = CALL_SIGNAL_NAMES.get(out["g"], "null") if out["c"] == 1 else ""
    return out
