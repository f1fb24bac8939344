// What the REST layer writes to the log about bodies and replies.

#include <gtest/gtest.h>

#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"
#include "VRLSdwan/Utils/LivePushUrl.h"

namespace {

TEST(VRLLogRedactTest, SecretsAndStreamKeysAreHidden) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"rtmp://push.invalid/live/streamkey?auth=1", "rtmp://push.invalid/live/***"},
        {"https://watch.invalid/room-1", "https://watch.invalid/***"},
        {"https://watch.invalid/", "https://watch.invalid/"},
        {"https://watch.invalid?k=1", "https://watch.invalid?***"},
        // No user or password shows, and a last part followed by '/' is
        // hidden like any last part.
        {"https://user:pw@watch.invalid/room/1", "https://watch.invalid/room/***"},
        {"https://user:pw@watch.invalid", "https://watch.invalid"},
        {"https://watch.invalid/room/1//", "https://watch.invalid/room/***"},
        {"https://watch.invalid/room/?k=1", "https://watch.invalid/***"},
        {"plain text", "plain text"},
    };
    for (const auto& u : urls) EXPECT_EQ(vrl::urlForLog(u.first), u.second) << u.first;

    // The password sits in an object inside an array, so hiding only top-level fields would not
    // pass.
    const auto doc = nlohmann::json::parse(
        R"({"atoken":"0123456789","ikey":"abcdefghij","pubkey":"02ab","list":[{"password":"pw12345678"}],)"
        R"("url":"rtmp://h/app/key","status":200})");
    const std::string text = vrl::jsonForLog(doc);
    EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefghij"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw12345678"), std::string::npos) << text;
    EXPECT_EQ(text.find("/key"), std::string::npos) << text;
    // The public key and the status must survive, so blanking the whole document would not pass
    // either.
    EXPECT_NE(text.find("\"pubkey\":\"02ab\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"status\":200"), std::string::npos) << text;

    // The text is 6 + 9 + 7 = 22 bytes long, and only that length may be logged.
    EXPECT_EQ(vrl::replyForLog("<html>token=abc</html>"), "<22 bytes, not JSON>");
    // The brackets balance, so this is a million nested arrays. Recursing once per level could
    // exhaust the stack; the reply is to be reported by its size of 2000000 bytes instead.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_EQ(vrl::replyForLog(deep), "<" + std::to_string(deep.size()) + " bytes, not JSON>");
}

// A push address reaches the log through the push's own lines and through
// the push-event report's body: neither shows its credentials or stream key,
// however the address is malformed.
TEST(VRLLogRedactTest, PushAddressesShowNoCredentialInAnyLogLine) {
    // "pa/" is the first half of the password in "user:pa/PW2@h", which would show if the host
    // were taken to end at the first '/'.
    const char* const hidden[] = {"SECRET", "PW", "KEY", "pa/"};
    const char* const urls[] = {
        "rtmp://h:1935?token=SECRET/app/KEY",
        "rtmp://h#SECRET",
        "rtmp://h%2Fapp%2FSECRET",
        "rtmp://h\\app\\SECRET",
        "rtmp://user:pa/PW2@h/app/KEY",
        "rtmp://SECRET@h",
        "rtmp://u:PW@h/app/KEY",
        "RTMPS://u:PW@h:443/app/KEY",
        "rtmp://u:PW@h?x=SECRET",
        "rtmp://h/app/KEY/",
        "rtmp://h/app/KEY?user=u:PW@x",
        "rtmp:/h/app/KEY",
        "srt://u:PW@h:9000?streamid=SECRET",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const std::string pushLine = LivePushUrl::redact(url);
        const std::string bodyLine = vrl::jsonForLog(nlohmann::json{{"url", url}, {"eventType", "LIVE_PUSH_START"}});
        for (const char* part : hidden) {
            EXPECT_EQ(pushLine.find(part), std::string::npos) << pushLine;
            EXPECT_EQ(bodyLine.find(part), std::string::npos) << bodyLine;
        }
    }
    // The counterpart to the malformed list: host, port and application must stay readable, so
    // dropping every address would fail.
    const std::string wellFormed = "rtmp://u:PW@push.invalid:1935/live/KEY";
    EXPECT_EQ(LivePushUrl::redact(wellFormed), "rtmp://push.invalid:1935/live/***");
    // The quotes in the searched text make it match the whole JSON value, not a part of it.
    EXPECT_NE(vrl::jsonForLog(nlohmann::json{{"url", wellFormed}}).find("\"rtmp://push.invalid:1935/live/***\""),
              std::string::npos);
}

}  // namespace
