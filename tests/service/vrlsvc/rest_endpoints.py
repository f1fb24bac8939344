"""What the service expects of each REST endpoint.

Each Endpoint names its method, how its signed text is formed, whether the
request must carry "atoken", the query keys in the order they must arrive,
the JSON body members with their types, and the default answer.

Signed-text rules:
  "query_body"        the query text exactly as received, then the body bytes;
  "query"             the query text alone (the log upload's body is the file);
  "appid_value_body"  the "appId" value exactly as received, then the body;
  "decoded_room"      "appId=" + decoded appId + "&roomId=" + decoded roomId.
"""

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

# Body member types.
STR, INT, BOOL, STR_LIST = "str", "int", "bool", "list[str]"


@dataclass
class Endpoint:
    name: str
    method: str
    path: str
    sign: str = "query_body"
    atoken: bool = True
    # Query keys in the order they must appear; "*" after a key allows it to
    # repeat (and to be absent).
    query: Tuple[str, ...] = ()
    # None: no body. Otherwise required and optional members with types.
    body: Optional[Dict[str, str]] = None
    optional: Dict[str, str] = field(default_factory=dict)
    # The body must be compact JSON with sorted keys (not for reports, whose
    # body the caller builds).
    canonical: bool = True
    # A "ctimestamp" body member that must lie near the service's clock.
    ctimestamp_body: Optional[str] = None  # None, "int" or "text"
    multipart: bool = False
    response: Any = None


def _login(name, path, body, ctimestamp_kind="int"):
    return Endpoint(name, "POST", path, atoken=False, query=("appId",), body=body,
                    ctimestamp_body=ctimestamp_kind,
                    response={"uid": 0, "atoken": "", "ikey": "", "expire": 3600, "stimestamp": 0})


ENDPOINTS: List[Endpoint] = [
    # ---- account ----
    _login("loginDirect", "/AccountMgr/app/directLogin",
           {"accountId": STR, "ctimestamp": INT, "rid": STR}),
    _login("loginWithUid", "/AccountMgr/app/login",
           {"ctimestamp": INT, "rid": STR, "secret": STR, "uid": INT}),
    _login("robotLogin", "/AccountMgr/app/specialAccountLogin",
           {"accountId": STR, "ctimestamp": INT, "rid": STR}),
    _login("refreshTokenForUid", "/AccountMgr/app/refreshToken",
           {"appId": STR, "ctimestamp": STR, "uid": INT, "verifyIKEY": STR}, "text"),
    Endpoint("logoutForUid", "POST", "/AccountMgr/app/loginout", body={"appId": STR, "uid": INT},
             response={}),
    Endpoint("bindAccount", "POST", "/AccountMgr/appserver/bindAccount", atoken=False, query=("appId",),
             body={"accountId": STR, "accountType": STR, "countryCode": INT, "ctimestamp": INT, "rid": STR},
             response={}),
    # ---- relay lists ----
    Endpoint("getSessionRelay", "GET", "/relay/list/sessionrelay", response=["127.0.0.1:7001"]),
    Endpoint("getUdpRelay", "GET", "/relay/list/udprelay", response=["127.0.0.1:7002"]),
    Endpoint("getSessionRelayWithAuth", "GET", "/relaymgr/relay/list/sessionrelaywithauth",
             response=[{"address": "127.0.0.1:7001", "pubkey": "02" + "11" * 32}]),
    Endpoint("getUDPRelayWithAuth", "GET", "/relaymgr/relay/list/udprelaywithauth",
             response=[{"address": "127.0.0.1:7002", "pubkey": "03" + "22" * 32}]),
    Endpoint("getSessionRelayPub", "GET", "/relaymgr/relay/info/getsessionrelaypub", query=("address*",)),
    Endpoint("getUDPRelayPub", "GET", "/relaymgr/relay/info/getudprelaypub", query=("address*",)),
    # ---- log upload and reports ----
    Endpoint("uploadLog", "POST", "/clientlogfilemgr/log/upload", sign="query",
             query=("appId", "ctimestamp", "did", "md5", "tag*", "uid"), multipart=True, response={}),
    Endpoint("postCallData", "POST", "/clientlogfilemgr/report/callData", body={}, canonical=False,
             response={}),
    Endpoint("postFrameData", "POST", "/clientlogfilemgr/report/frameData", body={}, canonical=False,
             response={}),
    Endpoint("getRealtimeReportAddress", "GET", "/relaymgr/relay/rtrAddr", response=["127.0.0.1:7100"]),
    # ---- live-server rooms ----
    Endpoint("createLiveRoom", "POST", "/live_server/lives/create", query=("appId",),
             body={"title": STR, "details": STR, "startTime": INT, "endTime": INT, "enablePlayback": BOOL,
                   "enableChat": BOOL, "allowWatcherChat": BOOL, "allowAnonymousChat": BOOL,
                   "messageNeedCheck": BOOL, "foreign": BOOL, "replayTranscode": BOOL,
                   "assistants": STR_LIST, "enterpriseId": STR},
             optional={"watchMode": STR, "password": STR, "allowWatchAccounts": STR_LIST,
                       "resolutionType": STR},
             response={"roomId": "room-1", "watchUrl": "https://watch.invalid/room-1"}),
    Endpoint("endLiveRoom", "GET", "/live_server/lives/stop", sign="decoded_room", query=("appId", "roomId"),
             response={}),
    Endpoint("GetPushUrl2", "GET", "/live_server/lives/pushUrl", sign="decoded_room",
             query=("appId", "roomId"),
             response={"url": "rtmp://push.invalid/live/streamkey-secret?auth=k", "width": 1280, "height": 720}),
    Endpoint("GetPullUrl2", "POST", "/live_server/lives/watch", query=("appId",),
             body={"roomId": STR, "password": STR}, response={"pullUrls": ["https://pull.invalid/a.flv"]}),
    Endpoint("getNotEndLiveRoomList", "GET", "/live_server/lives/allNotEnd", query=("appId",), response=[]),
    Endpoint("reportPostData", "POST", "/live_server/live/report/postData", query=("appId",),
             body={"roomId": STR, "videoFPS": INT, "audioFPS": INT, "bitRate": INT, "width": INT,
                   "height": INT}, response={}),
    Endpoint("updateLiveStatus", "POST", "/live_server/lives/updateStatus", query=("appId",),
             body={"roomId": STR, "liveStatus": STR}, response={}),
    Endpoint("postPushData", "POST", "/live_server/live/report/postPushData", query=("appId",),
             body={"roomId": STR, "startTime": INT, "endTime": INT, "timestamp": INT, "audioBitRate": INT,
                   "audioDelay": INT, "videoBitRate": INT, "videoDelay": INT, "audioFps": INT,
                   "videoFps": INT},
             optional={"deviceInfo": STR, "networkType": STR, "bandWidth": INT, "networkTraffic": INT},
             response={}),
    Endpoint("initliveRoom", "POST", "/live_server/lives/init", query=("appId",),
             body={"roomId": STR, "width": INT, "height": INT, "liveFormat": INT}, response={}),
    Endpoint("postPushException", "POST", "/clientlogfilemgr/report/event", query=("appId",),
             body={"platform": STR, "sdkVersion": STR, "roomId": STR, "uid": INT, "countryCode": STR,
                   "url": STR, "eventType": STR, "errCode": INT, "errMsg": STR, "reportTime": INT,
                   "cpu": STR}, response={}),
    # ---- live-service rooms ----
    Endpoint("CreateLiveRoom", "POST", "/liveservice/live/api/newLiveRoom", sign="appid_value_body",
             atoken=False, query=("appId",),
             body={"adminUid": INT, "maxViewers": INT, "onlyAdminOperate": BOOL, "purpose": INT},
             response={"roomId": "svc-room-1"}),
    Endpoint("GetPushUrl", "POST", "/liveservice/live/api/newPushUrl", query=("appId", "roomId"),
             body=None, response={"url": "rtmp://push.invalid/svc/key"}),
    Endpoint("GetPullUrl", "POST", "/liveservice/live/api/newPullUrl", query=("appId", "roomId"),
             body=None, response={"url": "https://pull.invalid/svc.flv"}),
    Endpoint("CloseLiveRoom", "POST", "/liveservice/live/api/destroyLive", query=("appId", "roomId"),
             body=None, response={}),
]

# The room operations of the live service post the JSON null value.
NULL_BODY_ENDPOINTS = {"GetPushUrl", "GetPullUrl", "CloseLiveRoom"}

BY_PATH: Dict[str, Endpoint] = {e.path: e for e in ENDPOINTS}


def type_ok(value, kind: str) -> bool:
    if kind == STR:
        return isinstance(value, str)
    if kind == INT:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == BOOL:
        return isinstance(value, bool)
    if kind == STR_LIST:
        return isinstance(value, list) and all(isinstance(v, str) for v in value)
    return False
