// The recorder's conversion reports reach the service from a registered kit
// as events of its logged-in account.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/support/TestWait.h"

using kittest::KitTest;

namespace {

// The id the service is told alice has. Each event must carry it as uid, which ties the report to
// the login, since ConvertFile is given no account.
constexpr int64_t kUid = 1001;
constexpr auto kLoginWait = std::chrono::seconds(30);
constexpr auto kRequestWait = std::chrono::seconds(20);

// A second of picture and sound, as the recorder writes them.
bool makeRecording(const std::string& path) {
    // Input 0 is the picture and input 1 the tone, yet 1:a is mapped first, so the sound becomes
    // stream 0 and the picture stream 1.
    return vrltest::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
                               "sine=f=440:sample_rate=48000", "-t", "1", "-map", "1:a", "-map", "0:v", "-c:v",
                               "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-ac", "1", path});
}

// The event requests the service received.
std::vector<nlohmann::json> eventsIn(const nlohmann::json& requests) {
    std::vector<nlohmann::json> events;
    for (const auto& r : requests) {
        // A request without an endpoint yields a null value here, which compares unequal to the
        // name and is skipped.
        if (r.value("endpoint", nlohmann::json()) == "postPushException") events.push_back(r);
    }
    return events;
}

}  // namespace

TEST_F(KitTest, ConversionsAreReportedAsEventsOfTheLoggedInAccount) {
    const std::string env = startService();
    ASSERT_TRUE(service_->command({{"role", "accounts"}, {"cmd", "config"}, {"enabled", true},
                                   {"users", {{"alice", kUid}}}})
                    .value("ok", false));
    vrltest::TestDataDir media;
    const std::string src = media.file("take.mp4");
    ASSERT_TRUE(makeRecording(src));
    auto kit = std::make_unique<OXKit>();
    kit->registerWithOption(kittest::kAppId, kittest::kSecret, env, dir_.path());
    std::promise<int> login;
    // The callback holds login by reference, and set_value may run only once: a second call would
    // throw.
    kit->loginDirect(0, "alice", [&login](int code) { login.set_value(code); });
    auto loggedIn = login.get_future();
    // Waiting with a bound turns a callback that never comes into a failure after 30 seconds,
    // where get() alone would block for good.
    ASSERT_EQ(loggedIn.wait_for(kLoginWait), std::future_status::ready);
    ASSERT_EQ(loggedIn.get(), 0);

    const std::string dst = media.file("take.mkv");
    const struct {
        const char* name;
        bool converted;
        const char* event;
        std::string error;
    } rows[] = {
        {"converted", true, "RECORDLOCAL_TRANSCODE_SUCCESS", ""},
        // The same destination again: it exists now.
        {"destination exists", false, "RECORDLOCAL_TRANSCODE_FAILD", "destination file exists - " + dst},
    };
    // The rows depend on their order: the first creates dst, and the second fails because that
    // file is still there.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Without this the first row's event would still be listed in the second, ending its wait
        // at once and spoiling the count.
        ASSERT_TRUE(service_->restClear());
        EXPECT_EQ(RecorderManagerUtility::ConvertFile(src, dst, nullptr), r.converted);
        std::vector<nlohmann::json> events;
        // The login's own requests come and go beside it.
        ASSERT_TRUE(vrl::test::waitUntil(
            [&] {
                // Each look replaces the whole list, so after the wait events holds the requests
                // of the last look, not a sum over all looks.
                events = eventsIn(service_->restRequests());
                return !events.empty();
            },
            kRequestWait));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["errors"], nlohmann::json::array()) << events[0].dump(2);
        // The record keeps the request's body as a string of JSON, so it needs a parse of its own.
        const auto body = nlohmann::json::parse(events[0]["body"].get<std::string>());
        EXPECT_EQ(body["eventType"], r.event);
        EXPECT_EQ(body["uid"], kUid);
        EXPECT_EQ(body["roomId"], "");
        EXPECT_EQ(body["url"], "");
        // The code is 0 for the failed row too; only eventType and errMsg tell the two outcomes
        // apart.
        EXPECT_EQ(body["errCode"], 0);
        // The id can't be known beforehand, so it is taken from reportTime; the comparison below
        // then proves that the message ends in the same number.
        const int64_t id = body["reportTime"].get<int64_t>();
        // Both sizes are read after the conversion. In the second row dst's size is that of the
        // file the first row left, and the text ends "success: 0, id: " and the report time.
        const std::string expected = "src: " + src + ", size: " + std::to_string(RecorderManagerUtility::GetFileSize(src)) +
                                     ", dst: " + dst + ", size: " + std::to_string(RecorderManagerUtility::GetFileSize(dst)) +
                                     ", error: (" + r.error + "), success: " + (r.converted ? "1" : "0") +
                                     ", id: " + std::to_string(id);
        EXPECT_EQ(body["errMsg"], expected);
    }
    // The kit's teardown takes its reporter out: later reports are only logged.
    EXPECT_FALSE(log_.contains("cannot get http or login"));
    kit.reset();
    RecorderManagerUtility::ReportError(src, dst, false, "after the kit");
    EXPECT_TRUE(log_.contains("cannot get http or login"));
}
