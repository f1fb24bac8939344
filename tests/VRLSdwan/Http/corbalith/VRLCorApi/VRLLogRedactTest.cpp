// What the REST layer writes to the log about bodies and replies.

#include <gtest/gtest.h>

#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"

namespace {

TEST(VRLLogRedactTest, SecretsAndStreamKeysAreHidden) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"rtmp://push.invalid/live/streamkey?auth=1", "rtmp://push.invalid/live/***"},
        {"https://watch.invalid/room-1", "https://watch.invalid/***"},
        {"https://watch.invalid/", "https://watch.invalid/"},
        {"https://watch.invalid?k=1", "https://watch.invalid?***"},
        {"plain text", "plain text"},
    };
    for (const auto& u : urls) EXPECT_EQ(vrl::urlForLog(u.first), u.second) << u.first;

    const auto doc = nlohmann::json::parse(
        R"({"atoken":"0123456789","ikey":"abcdefghij","pubkey":"02ab","list":[{"password":"pw12345678"}],)"
        R"("url":"rtmp://h/app/key","status":200})");
    const std::string text = vrl::jsonForLog(doc);
    EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefghij"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw12345678"), std::string::npos) << text;
    EXPECT_EQ(text.find("/key"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pubkey\":\"02ab\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"status\":200"), std::string::npos) << text;

    EXPECT_EQ(vrl::replyForLog("<html>token=abc</html>"), "<22 bytes, not JSON>");
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_EQ(vrl::replyForLog(deep), "<" + std::to_string(deep.size()) + " bytes, not JSON>");
}

}  // namespace
