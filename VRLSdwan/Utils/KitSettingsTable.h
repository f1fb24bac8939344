// The declaration of every setting the kit reads: the one place that gives
// a setting its section, its name (with its unit), its kind, its default, the
// range a setter accepts, the public setter(s) that write it and what it
// does. KitSettings.h turns each row into storage and a typed key;
// scripts/settings_table.py turns the rows into the README's settings table
// and fails CI on a row that no code outside the settings files reads.
//
// Row: X(section, name, Kind, default, min, max, OutOfRange, "range",
//        "setters", "description")
//   min, max and OutOfRange apply to Number rows (other kinds give 0, 0,
//   Refuse); "range" describes the accepted values of the other kinds ("" on
//   Number rows: the script prints min..max). An Endpoint's default is its
//   port (the host is empty).
//
// No include guard on purpose: the file is a list, expanded once per use.

// Process-wide settings: the store in KitSettings.cpp holds them; the
// setters write there and the code that uses a setting reads it there at
// the moment it needs it (a change applies to what starts afterwards).
#define VRL_PROCESS_SETTINGS(X)                                                                                      \
    X(http, extraRootCaFile, Text, "", 0, 0, Refuse, "PEM file path", "`VRLHttpSettings::extraRootCaFile`",          \
      "PEM roots trusted beside the built-in list; verification itself can never be switched off")                   \
    X(http, defaultConnectMs, Number, 8000, 1, 600000, Refuse, "", "`VRLHttpSettings::defaultConnectMs`",           \
      "connect time-out of the requests that give none")                                                            \
    X(http, defaultIoMs, Number, 15000, 1, 600000, Refuse, "", "`VRLHttpSettings::defaultIoMs`",                    \
      "read and write time-out of the requests that give none")                                                      \
    X(http, requestDeadlineMs, Number, 60000, 1, 86400000, Refuse, "", "`VRLHttpSettings::requestDeadlineMs`",      \
      "whole-request deadline: connecting, TLS, sending, every redirect and the whole reply")                        \
    X(http, uploadMinBytesPerSecond, Number, 16 * 1024, 0, 1073741824, Refuse, "",                                   \
      "`VRLHttpSettings::uploadMinBytesPerSecond`",                                                                  \
      "an upload's deadline grows by its size at this pace (0: it does not grow)")                                   \
    X(http, maxApiReplyBytes, Number, 4 * 1024 * 1024, 1, 1073741824, Refuse, "",                                    \
      "`VRLHttpSettings::maxApiReplyBytes`",                                                                         \
      "largest reply body of the service's REST API, on the wire and after inflating")                              \
    X(http, maxDnsReplyBytes, Number, 64 * 1024, 1, 16777216, Refuse, "", "`VRLHttpSettings::maxDnsReplyBytes`",    \
      "largest reply body of the name-resolution sources (DoH, HTTP-DNS, the probe)")                               \
    X(http, devHost, Text, "", 0, 0, Refuse, "host[:port]", "`VRLHttpSettings::devHost`",                          \
      "API server host of the environment \"dev\"")                                                                  \
    X(http, prodHost, Text, "", 0, 0, Refuse, "host[:port]", "`VRLHttpSettings::prodHost`",                        \
      "API server host of the environment \"prod\"")                                                                 \
    X(http, kelvoDevHost, Text, "", 0, 0, Refuse, "host[:port]", "`VRLHttpSettings::kelvoDevHost`",                \
      "API server host of the environment \"kelvodev\"")                                                             \
    X(http, kelvoProdHost, Text, "", 0, 0, Refuse, "host[:port]", "`VRLHttpSettings::kelvoProdHost`",              \
      "API server host of the environment \"kelvoprod\"")                                                            \
    X(http, liveServerPort, Number, 443, 1, 65535, Refuse, "", "`VRLHttpSettings::liveServerPort`",                 \
      "port of the live server's production route (every environment but \"dev\" and \"kelvodev\")")              \
    X(http, dohResolverA, Endpoint, 443, 0, 0, Refuse, "host, port", "`VRLHttpSettings::dohResolverA`",            \
      "DNS-over-HTTPS resolver asked \"/dns-query?name=\" (empty: off)")                                            \
    X(http, dohResolverB, Endpoint, 443, 0, 0, Refuse, "host, port", "`VRLHttpSettings::dohResolverB`",            \
      "DNS-over-HTTPS resolver asked \"/resolve?name=\" (empty: off)")                                              \
    X(http, httpDnsHttps, Endpoint, 443, 0, 0, Refuse, "host, port", "`VRLHttpSettings::httpDnsHttps`",            \
      "HTTPS address of the HTTP-DNS service")                                                                       \
    X(http, httpDnsPlain, EndpointList, {}, 0, 0, Refuse, "(host, port) list", "`VRLHttpSettings::httpDnsPlain`",   \
      "plain-HTTP addresses of the HTTP-DNS service, one chosen at random when HTTPS fails")                        \
    X(http, httpDnsAccount, Text, "", 0, 0, Refuse, "account number", "`VRLHttpSettings::httpDnsAccount`",         \
      "account in the HTTP-DNS path \"/<account>/d?host=\"; empty: the service is not asked")                       \
    X(http, probeSite, Endpoint, 443, 0, 0, Refuse, "host, port", "`VRLHttpSettings::probeSite`",                  \
      "site whose reachability tells that the device is abroad; empty: no probe, the device counts as at home")    \
    X(http, fixedAddresses, AddressMap, {}, 0, 0, Refuse, "host -> home and abroad address lists",                 \
      "`VRLHttpSettings::fixedAddresses`", "addresses used for a host when every name-resolution source fails")     \
    X(http, dohConnectMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::dohConnectMs`",                   \
      "connect time-out of the DoH resolvers")                                                                       \
    X(http, dohIoMs, Number, 5000, 1, 600000, Refuse, "", "`VRLHttpSettings::dohIoMs`",                             \
      "read and write time-out of the DoH resolvers")                                                                \
    X(http, httpDnsConnectMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::httpDnsConnectMs`",           \
      "connect time-out of the HTTP-DNS service")                                                                    \
    X(http, httpDnsIoMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::httpDnsIoMs`",                     \
      "read and write time-out of the HTTP-DNS service")                                                             \
    X(http, probeConnectMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::probeConnectMs`",               \
      "connect time-out of the reachability probe")                                                                  \
    X(http, probeIoMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::probeIoMs`",                         \
      "read and write time-out of the reachability probe")                                                           \
    X(http, probeIntervalMs, Number, 3600000, 0, 604800000, Refuse, "", "`VRLHttpSettings::probeIntervalMs`",       \
      "least time between two reachability probes of `probeSite`, on the kit's steady clock")                       \
    X(http, publicIpQuery, Endpoint, 443, 0, 0, Refuse, "host, port", "`VRLHttpSettings::publicIpQuery`",          \
      "what-is-my-IP service of the device facts (GET \"/ip\", TLS unless the port is 80 or 8080); empty: none")   \
    X(http, publicIpConnectMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::publicIpConnectMs`",         \
      "connect time-out of the what-is-my-IP service")                                                               \
    X(http, publicIpIoMs, Number, 3000, 1, 600000, Refuse, "", "`VRLHttpSettings::publicIpIoMs`",                   \
      "read and write time-out of the what-is-my-IP service")                                                        \
    X(relay, builtInSessionRelaysProd, TextList, {}, 0, 0, Refuse, "host:port list",                                \
      "`VRLSdwan::setBuiltInSessionRelays(prod, dev)`", "session relays of \"prod\" used when the service gives none") \
    X(relay, builtInSessionRelaysDev, TextList, {}, 0, 0, Refuse, "host:port list",                                 \
      "`VRLSdwan::setBuiltInSessionRelays(prod, dev)`", "session relays of \"dev\" used when the service gives none") \
    X(relay, privateNetworkFallbackRelay, Text, "", 0, 0, Refuse, "host:port",                                      \
      "`VRLSdwan::setPrivateNetworkFallbackRelay`", "the relay registration falls back to on a private network")    \
    X(relay, fixedAccountToken, Text, "MORVA", 0, 0, Refuse, "any (empty: off)", "`VRLSdwan::setFixedAccountToken`", \
      "token of the development service's fixed test accounts")                                                     \
    X(relay, allowLocal, Flag, false, 0, 0, Refuse, "on, off", "`VRLSdwan::setAllowLocalRelays`",                   \
      "lets calls use loopback and link-local relays, from the service and from invitations (tests, demos); "      \
      "multicast, broadcast and unspecified addresses are refused always")                                           \
    X(relay, fallbackUdpRelays, TextList, {}, 0, 0, Refuse, "host:port list", "`VRLSdwan::setFallbackUdpRelays`",   \
      "UDP relays used when the service gives none; the kit object fills it from its facade's environment")         \
    X(relay, prodFallbackRelays, TextList, {}, 0, 0, Refuse, "host:port list", "`OXKitFallbackRelays::setProdRelays`", \
      "the \"prod\" environment's fallback UDP relays; an environment name holding a dot is a relay host tried "    \
      "on ports 19001 and 443")                                                                                      \
    X(relay, requireEncryptedMedia, Flag, true, 0, 0, Refuse, "on, off", "`VRLSdwan::setRequireEncryptedMedia`",    \
      "drops non-empty media (types 20/30/31/50/51/60/62) that a server relay which accepted payload encryption "   \
      "sends unencrypted, counts it (`VRLUdpSocket::plainMediaDropped`) and logs a sample; calls started "          \
      "afterwards follow a change, a running call keeps its value (per socket: "                                     \
      "`VRLUdpSocket::requireEncryptedMedia`)")                                                                      \
    X(relay, requireKey, Flag, false, 0, 0, Refuse, "on, off", "`VRLSdwan::setRequireRelayKeys`",                   \
      "refuses relays without a key, from the service, invitations, acceptances and relay changes; a key filled "   \
      "in from the stored relay list counts")                                                                        \
    X(login, verifyWord, Text, "vrlkit", 0, 0, Refuse, "any", "`VRLCorApi::setVerifyWord`",                          \
      "fixed word of the token-refresh key proof, shared with the service")                                          \
    X(login, debugSwitch, Number, -1, -1, 1, Refuse, "", "`VRLLoginManagerNative::setDebugSwitch`",                  \
      "debug switch read at login-manager start: 1 on, 0 off, -1 unset (the environment variable `XK_DEBUG` "      \
      "decides)")                                                                                                    \
    X(video, assumeHwEncode, Flag, false, 0, 0, Refuse, "on, off", "`VRLVideoEngine::setAssumeHwEncode`",           \
      "for integrators whose encoder is hardware-backed: every \"hardware encoding\" question answers yes, also "   \
      "after the codec probe (before the probe categories 0-5 answer yes whatever the setting)")

// Settings an object holds for itself (several may live at once, each with
// its own value): the declaration gives their default, which the object
// starts with, and the range its setter accepts.
#define VRL_HELD_SETTINGS(X)                                                                                         \
    X(device, appVersion, Text, "", 0, 0, Refuse, "any", "`VRLDeviceInfo::sharedInst().setAppVersion`",            \
      "reported application version")                                                                                \
    X(device, platformName, Text, "Linux", 0, 0, Refuse, "any", "`VRLDeviceInfo::sharedInst().setPlatformName`",   \
      "reported platform name")                                                                                      \
    X(device, forceLowEnd, Flag, false, 0, 0, Refuse, "on, off", "`VRLDeviceInfo::sharedInst().setForceLowEnd`",   \
      "treats the machine as low-end for the engines' rules; a machine without a display-class PCI device is "     \
      "low-end anyway")                                                                                              \
    X(log, stdoutLevel, Number, 0, 1, 5, RefuseLowClampHigh, "", "`OXKit::setLogStdoutLevel`",                      \
      "console log level, 1 (trace) to 5 (error); 0 is none, and the demo application id gets its own; a value "   \
      "below 1 is ignored without a log line")                                                                       \
    X(share, allowedInviters, UidList, {}, 0, 0, Refuse, "user ids", "`ScreenRecorder::setAllowedInviters`",        \
      "users, beside the process's own logged-in users, whose invitations the screen share accepts (a group "       \
      "invitation naming one of the process's own users is accepted only while that user is in the invitation's " \
      "call: one it placed or joined, or answered; not one that only rings)")                                       \
    X(live, connectTimeoutSeconds, Number, 10, 1, 2147, RefuseLowClampHigh, "",                                      \
      "`LiveMuexer::setLiveTimeout(connect_s, rw_s)`", "bound of the live push's connect")                           \
    X(live, ioTimeoutSeconds, Number, 10, 1, 2147, RefuseLowClampHigh, "",                                           \
      "`LiveMuexer::setLiveTimeout(connect_s, rw_s)`", "bound of each network read or write of the live push")       \
    X(live, tlsCaFile, Text, "", 0, 0, Refuse, "PEM file path", "`MuxerImpl::SetTlsCaFile` (the live push's writer)", \
      "CA bundle an `rtmps` server's certificate must chain to (empty: the system's roots); verification is "      \
      "always on")
