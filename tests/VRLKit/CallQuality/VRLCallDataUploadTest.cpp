// Posting call data to the loopback service's REST role: the pending report
// in memory, the call-data file on disk, the history upload, and text that
// is not valid UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/VRLKit/CallQuality/QualityRestFixture.h"
#include "VRLKit/CallQuality/VRLCallDataFile.h"
#include "tests/support/LogCapture.h"

namespace vrltest {
namespace {

using nlohmann::json;
using UploadTest = QualityRestTest;

TEST_F(UploadTest, AcceptedEndReportLeavesNothingBehind) {
    LogCapture log;
    endCall(501, "uuid-accepted");
    const auto reqs = requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], kCallDataPath);
    const auto body = json::parse(reqs[0]["body"].get<std::string>());
    EXPECT_EQ(body[0]["report_position"], "end");
    EXPECT_TRUE(eventually([&] { return access(file().c_str(), F_OK) != 0 && q_->pendingReports().empty(); }));
    // The end report cleared the call's data.
    EXPECT_EQ(q_->sessionId(), 0);
    // Neither the access token nor the application secret reaches the log.
    EXPECT_FALSE(log.contains(account_.atoken));
    EXPECT_FALSE(log.contains(kQualitySecret));
    EXPECT_TRUE(log.contains("pre upload calldata report is end"));
}

// A refused end report stays on disk and in memory; the next report of the
// process posts it first, and its acceptance clears only the memory copy.
TEST_F(UploadTest, RefusedEndReportIsPostedAgainBeforeTheNextReport) {
    ASSERT_TRUE(service_->restScript(kCallDataPath, json::array({{{"http_status", 500}}})));
    endCall(502, "uuid-refused");
    const auto first = requests(1);
    ASSERT_EQ(first.size(), 1u);
    const std::string sent = first[0]["body"];
    EXPECT_EQ(read_calldata(file()), sent);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(eventually([&] { return q_->pendingReports().count("uuid-refused") == 1; }));

    describeCall(503, "uuid-next");
    q_->reportCallDataToServer(api_, account_, true);
    const auto all = requests(3);
    ASSERT_EQ(all.size(), 3u);
    // The pending report is posted again beside the new start report (the
    // two requests run in parallel, so their arrival order is open).
    std::multiset<std::string> positions;
    size_t resent = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        resent += all[i]["body"] == sent ? 1 : 0;
        positions.insert(json::parse(all[i]["body"].get<std::string>())[0]["report_position"].get<std::string>());
    }
    EXPECT_EQ(resent, 1u);
    EXPECT_EQ(positions, (std::multiset<std::string>{"end", "start"}));
    EXPECT_TRUE(eventually([&] { return q_->pendingReports().empty(); }));
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(read_calldata(file()), sent);  // the file waits for the history upload
}

// The history upload keeps the file until the service has accepted it.
TEST_F(UploadTest, HistoryUploadRemovesTheFileOnlyWhenAccepted) {
    const std::string body = R"([{"condition":{"uuid":"old"},"core":{},"important":{},"report_position":"end","report_time":5}])";
    ASSERT_TRUE(write_calldata(file(), body));
    ASSERT_TRUE(service_->restScript(kCallDataPath, json::array({{{"http_status", 503}}})));
    q_->reportHistoryCallDataToServer(api_, account_);
    ASSERT_EQ(service_->restRequests(1, kWaitMs).size(), 1u);
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(read_calldata(file()), body);

    q_->reportHistoryCallDataToServer(api_, account_);
    const auto all = requests(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["body"], body);  // posted unchanged
    EXPECT_TRUE(eventually([&] { return access(file().c_str(), F_OK) != 0; }));

    q_->reportHistoryCallDataToServer(api_, account_);  // no file: nothing posted
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(service_->restRequests().size(), 2u);
}

TEST_F(UploadTest, WithoutSessionIdNothingIsPostedOrCleared) {
    q_->setUuid("no-session");
    q_->reportNetQuality(40);
    q_->reportCallDataToServer(api_, account_, false);
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(q_->networkQuality().count, 1);
    EXPECT_TRUE(service_->restRequests().empty());
    EXPECT_NE(access(file().c_str(), F_OK), 0);
}

TEST_F(UploadTest, PendingReportsAreBoundedAndFilesNeverFollowLinks) {
    VRLCallQuality::PendingLimits limits;
    limits.maxPendingReports = 2;
    q_->setPendingLimitsForTesting(limits);
    // A link planted where the call-data file goes is replaced, not followed.
    const std::string victim = dir_.file("victim");
    ASSERT_TRUE(writeFile(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), file().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (file() + ".tmp").c_str()), 0);
    ASSERT_TRUE(service_->restDefault(kCallDataPath, {{"http_status", 500}}));
    for (int i = 0; i < 3; ++i) endCall(600 + i, "uuid-" + std::to_string(i));
    const auto posted = requests(3 + 1 + 2);  // three reports, one and then two re-posts
    EXPECT_EQ(posted.size(), 6u);
    ASSERT_TRUE(waitIdle(*q_));
    const auto pending = q_->pendingReports();
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.count("uuid-0"), 0u);  // the oldest went first
    EXPECT_EQ(readFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(read_calldata(file()).find("uuid-2"), std::string::npos);  // one file, the latest report

    // A clear between calls keeps them, and the data directory.
    q_->clearCallData();
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(q_->pendingReports().size(), 2u);
    EXPECT_EQ(q_->dataDirectory(), dir_.path());
}

// Texts from devices and peers that are not UTF-8 are replaced in the
// report; they never stop it.
TEST_F(UploadTest, InvalidUtf8IsReplaced) {
    describeCall(700, "uuid-bytes");
    q_->setToCallDescript(VIDEO_CODEC_H264, {std::string("relay\xff\xc3(", 8)});
    q_->reportAudioSeqs(kPeer, std::string("log\xfe\x00hidden", 11));
    q_->setEndTimeToCallDescript();
    q_->reportCallDataToServer(api_, account_, false);
    q_->reportFrameDataToServer(api_, account_);
    const auto reqs = requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    // The two posts run in parallel; tell them apart by path.
    const bool callFirst = reqs[0]["path"] == kCallDataPath;
    const auto call = json::parse(reqs[callFirst ? 0 : 1]["body"].get<std::string>());
    EXPECT_EQ(call[0]["condition"]["relay_list"][0], "relay\xef\xbf\xbd\xef\xbf\xbd(");
    const auto frames = json::parse(reqs[callFirst ? 1 : 0]["body"].get<std::string>());
    EXPECT_EQ(frames[0]["audio"][0]["log"], "log\xef\xbf\xbd");  // up to the first NUL
}

}  // namespace
}  // namespace vrltest
