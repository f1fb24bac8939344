// What a live push may open, and what a log line shows of its address.

#include <gtest/gtest.h>

#include "VRLSdwan/Utils/LivePushUrl.h"

namespace {

TEST(LivePushUrl, OnlyRtmpRtmpsAndLocalFilesAndTheKeyNeverShows) {
    struct Case {
        const char* url;
        LivePushUrl::Kind kind;
        const char* shown;
    };
    const Case cases[] = {
        {"rtmp://live.example:1935/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://live.example:1935/app/***"},
        {"RTMP://h/app/secretkey?token=secret", LivePushUrl::Kind::Rtmp, "RTMP://h/app/***"},
        {"rtmps://h/app/secretkey", LivePushUrl::Kind::Rtmps, "rtmps://h/app/***"},
        {"rtmp://user:secret@h/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://h/app/***"},
        {"rtmp://h/app?secret", LivePushUrl::Kind::Rtmp, "rtmp://h/app/***"},
        {"rtmp://h?secret", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"/data/live123.flv", LivePushUrl::Kind::File, "/data/live123.flv"},
        {"file:/data/live.flv", LivePushUrl::Kind::File, "file:/data/live.flv"},
        {"http://h/secret", LivePushUrl::Kind::Refused, "***"},
        {"tcp://h:1/secret", LivePushUrl::Kind::Refused, "***"},
        {"concat:/a.flv|/secret.flv", LivePushUrl::Kind::Refused, "***"},
        {"pipe:1", LivePushUrl::Kind::Refused, "***"},
        {"rtmpt://h/app/secret", LivePushUrl::Kind::Refused, "***"},
        {"rtmp:h/app/secret", LivePushUrl::Kind::Refused, "***"},
        {"", LivePushUrl::Kind::Refused, "***"},
        // Anything before the scheme: no address, and no relative file name.
        {" rtmp://h/app/secretkey", LivePushUrl::Kind::Refused, "***"},
        {"\trtmp://h/app/secretkey", LivePushUrl::Kind::Refused, "***"},
        {"\nrtmp://h/app/secretkey", LivePushUrl::Kind::Refused, "***"},
        {"\x7frtmp://h/app/secretkey", LivePushUrl::Kind::Refused, "***"},
        {" /data/live.flv", LivePushUrl::Kind::Refused, "***"},
        // Whatever its kind, an address hides what follows the first '/'
        // behind a "://", and the line shows its control characters escaped.
        {"live/rtmp://h/app/secretkey", LivePushUrl::Kind::File, "live/rtmp://h/***"},
        {"live/rtmp://user:secret@h", LivePushUrl::Kind::File, "live/rtmp://h/***"},
        {"file:///data/secretkey.flv", LivePushUrl::Kind::File, "file:///***"},
        {"/data/live\n1.flv", LivePushUrl::Kind::File, "/data/live\\n1.flv"},
        {"rtmp://h/a\x01pp/secretkey\n", LivePushUrl::Kind::Rtmp, "rtmp://h/a\\x01pp/***"},
        // The authority ends at the first character a host cannot hold; one
        // that is no host with an optional port, or an '@' anywhere but
        // before such a host, leaves the scheme alone.
        {"rtmp://h:1935?token=secret/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://h:1935/***"},
        {"rtmp://h#secret", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"rtmp://h%2Fapp%2Fsecret", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"rtmp://h\\app\\secret", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"rtmp://h/app%2Fsecret", LivePushUrl::Kind::Rtmp, "rtmp://h/app/***"},
        {"rtmp://[::1]:1935/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://[::1]:1935/app/***"},
        {"rtmp://secret@h", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"rtmp://user:pa/secret@h/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://h/app/key?user=u:secret@x", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://h\x01/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://h\n/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://h:/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://:1935/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
        {"rtmp://[::1/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LivePushUrl::classify(c.url), c.kind);
        EXPECT_EQ(LivePushUrl::redact(c.url), c.shown);
    }
}

// FFmpeg knows its protocols by lower-case names only; a key or host may
// depend on case.
TEST(LivePushUrl, FFmpegGetsTheSchemeInLowerCaseAndTheRestAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"RTMP://Live.Example:1935/App/SecretKey?Token=X", "rtmp://Live.Example:1935/App/SecretKey?Token=X"},
        {"Rtmps://H/app/Key", "rtmps://H/app/Key"},
        {"rtmp://h/app/key", "rtmp://h/app/key"},
        {"/data/Live.FLV", "/data/Live.FLV"},
    };
    for (const auto& c : cases) EXPECT_EQ(LivePushUrl::forOpening(c.first), c.second) << c.first;
}

}  // namespace
