#pragma once
// What the live push may open, and how a push address is shown in logs. A
// push address carries the stream key (the path's last part and often the
// query), which is a secret: logs get the scheme, host and application only.

#include <string>

namespace LivePushUrl {

enum class Kind { Refused, Rtmp, Rtmps, File };

// rtmp:// and rtmps:// (any case), and local files (file: or a plain path);
// every other scheme FFmpeg knows (http, tcp, pipe, concat, ...) is refused,
// and so is an address that starts with a blank or a control character.
Kind classify(const std::string& url);

// The address as a log line shows it, its control characters escaped:
// "rtmp://host:port/app/***", never a user or password; of any other address
// with "://" only its scheme, host and port. An authority that is not a host
// with an optional port, or an '@' that is not the end of a user and
// password before one, shows its scheme only ("rtmp://***"). A local file
// keeps its name; a refused address becomes "***". The log redaction of
// service bodies shows push addresses (rtmp, rtmps, srt) through here too.
std::string redact(const std::string& url);

// The address FFmpeg is given: its protocol names are lower case, so an
// rtmp:// or rtmps:// address gets its scheme in lower case; the rest, and
// every other address, is kept as written.
std::string forOpening(const std::string& url);

}  // namespace LivePushUrl
