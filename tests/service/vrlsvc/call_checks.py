"""Where a call signal from a kit departs from what the service expects.

check(text) reads the envelope with call_signal.parse and then the body of
the signal's type; it returns (packet, errors): packet is the parsed dict
(None when the text is not a signal at all) and errors a list of texts,
empty when the signal holds. Bodies the service itself writes (sid_created,
member_state, state_info, new_relays) are not checked here.
"""

import json

from . import call_signal

CALL_LIFETIME_S = 40
SERVICE_UID = -1
ONE_TO_ONE_END_CODE = 1101
RECORD_OUTPUT_TYPES = ("audio", "video_sep", "video_screen", "")
STATE_SYNC_KEYS = {"lastChangeTime", "lastRelayChangeTime", "relayPrior", "priorLevel", "lastCustomTs", "cseqIds"}

SID_REQUEST, INVITE, RING, ACCEPT, REJECT, CANCEL, END, BUSY = 2, 1, 4, 6, 7, 8, 9, 10
MEMBER_OPERATION, EXTENSION_OP, STATE_SYNC = 20, 24, 30


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_int_list(value):
    return isinstance(value, list) and all(is_int(v) for v in value)


def is_text_list(value):
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def check(text, kind_of=None):
    """kind_of(session id): True for a one-to-one session, False for a
    multiparty one, None when the service does not know (it decides which
    end code is due)."""
    try:
        doc = json.loads(text)
    except ValueError as e:
        return None, ["not JSON: %s" % e]
    if not isinstance(doc, dict):
        return None, ["not a JSON object"]
    try:
        packet = call_signal.parse(text)
    except ValueError as e:
        return _loose(doc), [str(e)]
    errors = []
    if packet["c"] == 1:
        if packet["l"] != CALL_LIFETIME_S:
            errors.append("lifetime %d, not %d" % (packet["l"], CALL_LIFETIME_S))
        body = BODY_CHECKS.get(packet["g"])
        if body is not None:
            body(packet, errors, kind_of(packet["s"]) if kind_of else None)
    return packet, errors


def _loose(doc):
    """The members that routing needs, from a signal whose envelope failed;
    None when even they are unusable."""
    keys = ("c", "g", "f", "t", "s")
    if not all(is_int(doc.get(k)) for k in keys):
        return None
    out = {k: doc[k] for k in keys}
    out.update({k: doc[k] for k in ("l", "ts", "id", "o", "i") if k in doc})
    out["name"] = call_signal.CALL_SIGNAL_NAMES.get(out["g"], "null") if out["c"] == 1 else ""
    return out


def _no_body(packet, errors, keys=("o", "i")):
    for key in keys:
        if key in packet:
            errors.append("%s carries \"%s\"" % (packet["name"], key))


def _to_service(packet, errors):
    if packet["t"] != SERVICE_UID:
        errors.append("%s not addressed to the service" % packet["name"])


def _in_session(packet, errors):
    if packet["s"] == 0:
        errors.append("%s without session id" % packet["name"])


def _sid_request(packet, errors, _):
    _to_service(packet, errors)
    if packet["s"] != 0:
        errors.append("sid_request with session id %d" % packet["s"])
    _no_body(packet, errors)


def _invite(packet, errors, _):
    _in_session(packet, errors)
    o, i = packet.get("o"), packet.get("i")
    if not isinstance(o, dict):
        errors.append("invite without option object")
    else:
        for key in ("net", "media"):
            if not is_int(o.get(key)):
                errors.append("invite option \"%s\" is not an integer" % key)
        if "subType" in o and not is_int(o["subType"]):
            errors.append("invite option \"subType\" is not an integer")
    if not isinstance(i, dict):
        errors.append("invite without info object")
        return
    relays = i.get("relays")
    if not is_text_list(relays):
        errors.append("invite \"relays\" is not an array of texts")
    if "pubkeys" in i:
        if not is_text_list(i["pubkeys"]):
            errors.append("invite \"pubkeys\" is not an array of texts")
        elif is_text_list(relays) and len(i["pubkeys"]) != len(relays):
            errors.append("invite \"pubkeys\" and \"relays\" differ in length")
    if "op" in i:
        if i["op"] != "invite":
            errors.append("invite \"op\" is %r" % (i["op"],))
        if i.get("opsrc") != packet["f"]:
            errors.append("invite \"opsrc\" is not the sender")
        if not is_int_list(i.get("members")):
            errors.append("invite \"members\" is not an array of uids")


def _ring(packet, errors, _):
    _in_session(packet, errors)
    o = packet.get("o")
    if not isinstance(o, dict) or set(o) != {"net"} or not is_int(o["net"]):
        errors.append("ring option is not {\"net\": integer}")
    _no_body(packet, errors, ("i",))


def _answer(packet, errors, _):
    _in_session(packet, errors)


def _end(packet, errors, one_to_one):
    i = packet.get("i")
    if i is None:
        return
    if not isinstance(i, dict):
        errors.append("end info is not an object")
        return
    reason = i.get("reason")
    if not isinstance(reason, dict) or not is_int(reason.get("code")) or not is_int(reason.get("uid")):
        errors.append("end \"reason\" is not {\"code\": integer, \"uid\": integer}")
    elif one_to_one and reason["code"] != ONE_TO_ONE_END_CODE:
        errors.append("one-to-one end with code %d" % reason["code"])
    if "closeSession" in i and i["closeSession"] is not True:
        errors.append("end \"closeSession\" is not true")


def _member_operation(packet, errors, _):
    _to_service(packet, errors)
    _no_body(packet, errors, ("o",))
    i = packet.get("i")
    if not isinstance(i, dict) or set(i) != {"op", "opsrc", "members"}:
        errors.append("member_operation info is not {\"op\", \"opsrc\", \"members\"}")
        return
    if i["op"] not in ("invite", "kick"):
        errors.append("member_operation \"op\" is %r" % (i["op"],))
    if i["opsrc"] != packet["f"]:
        errors.append("member_operation \"opsrc\" is not the sender")
    if not is_int_list(i["members"]):
        errors.append("member_operation \"members\" is not an array of uids")


def _state_sync(packet, errors, _):
    _to_service(packet, errors)
    _no_body(packet, errors, ("o",))
    i = packet.get("i")
    if not isinstance(i, dict) or set(i) != STATE_SYNC_KEYS:
        errors.append("state_sync info keys are not %s" % sorted(STATE_SYNC_KEYS))
        return
    for key in ("lastChangeTime", "lastRelayChangeTime", "priorLevel", "lastCustomTs"):
        if not is_int(i[key]):
            errors.append("state_sync \"%s\" is not an integer" % key)
    for key in ("relayPrior", "cseqIds"):
        if not is_int_list(i[key]):
            errors.append("state_sync \"%s\" is not an array of integers" % key)


def _extension_op(packet, errors, _):
    _to_service(packet, errors)
    _no_body(packet, errors, ("o",))
    i = packet.get("i")
    args = i.get("extargs") if isinstance(i, dict) else None
    if not isinstance(i, dict) or set(i) != {"extname", "extargs"} or i["extname"] != "callrecorder" \
            or not isinstance(args, dict) or set(args) != {"outputtype"} \
            or args["outputtype"] not in RECORD_OUTPUT_TYPES:
        errors.append("extension_op info is not a recording request")


BODY_CHECKS = {
    SID_REQUEST: _sid_request,
    INVITE: _invite,
    RING: _ring,
    ACCEPT: lambda p, e, k: (_answer(p, e, k), _no_body(p, e, ("o",))),
    REJECT: lambda p, e, k: (_answer(p, e, k), _no_body(p, e, ("o",))),
    # The calling time-out cancels before any session id came: "s" may be 0.
    CANCEL: lambda p, e, k: _no_body(p, e),
    END: _end,
    BUSY: lambda p, e, k: (_answer(p, e, k), _no_body(p, e)),
    MEMBER_OPERATION: _member_operation,
    STATE_SYNC: _state_sync,
    EXTENSION_OP: _extension_op,
}
