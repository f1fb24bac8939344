// The frame-data report: documents per call, the post through the REST
// role, and what an accepted post clears.

#include <gtest/gtest.h>

#include "tests/VRLKit/CallQuality/QualityRestFixture.h"

namespace vrltest {
namespace {

using nlohmann::json;
using FrameDataTest = QualityRestTest;

TEST_F(FrameDataTest, EntriesGroupPerSessionAndPostAsOneArray) {
    q_->reportFrameDataToServer(api_, account_);  // empty list: nothing posted
    q_->setSidToCallDescript(0);
    q_->reportAudioSeqs(-5, "a0");  // without a session id each entry makes a document
    q_->reportAudioSeqs(6, "a1");
    ASSERT_TRUE(waitIdle(*q_));
    q_->setSidToCallDescript(900);
    q_->setUuid("call-900");
    q_->reportAudioSeqs(7, "x");
    q_->reportAudioSeqs(8, "y");
    q_->reportVideoSeqs(7, "v");
    ASSERT_TRUE(waitIdle(*q_));
    const auto docs = q_->frameDataDocumentsForTesting();
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0]["audio"], json::array({{{"uid", "-5"}, {"log", "a0"}}}));
    EXPECT_EQ(docs[2]["session_id"], 900);
    EXPECT_EQ(docs[2]["uuid"], "call-900");
    EXPECT_EQ(docs[2]["audio"].size(), 2u);
    EXPECT_EQ(docs[2]["video"], json::array({{{"uid", "7"}, {"log", "v"}}}));

    ASSERT_TRUE(service_->restScript(kFrameDataPath, json::array({{{"http_status", 500}}})));
    q_->reportFrameDataToServer(api_, account_);
    const auto first = requests(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(json::parse(first[0]["body"].get<std::string>()).size(), 3u);
    ASSERT_TRUE(eventually([&] {
        return service_->restRequests().size() == 1 && waitIdle(*q_) && q_->frameDataDocumentsForTesting().size() == 3;
    }));

    // A second call's entries join the refused ones in the next post.
    q_->setSidToCallDescript(901);
    q_->reportVideoSeqs(9, "w");
    q_->reportFrameDataToServer(api_, account_);
    const auto second = requests(2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(json::parse(second[1]["body"].get<std::string>()).size(), 4u);
    EXPECT_TRUE(eventually([&] { return q_->frameDataDocumentsForTesting().empty(); }));
}

// Entries that arrive after a post was made stay for the next post, even
// when that post is accepted.
TEST_F(FrameDataTest, AcceptedPostClearsOnlyWhatItCarried) {
    q_->setSidToCallDescript(910);
    q_->reportAudioSeqs(7, "before");
    ASSERT_TRUE(service_->restScript(kFrameDataPath, json::array({{{"delay_ms", 300}}})));
    q_->reportFrameDataToServer(api_, account_);
    q_->reportVideoSeqs(7, "after, same call");
    ASSERT_TRUE(waitIdle(*q_));  // entries find their document when their task runs
    q_->setSidToCallDescript(911);
    q_->reportAudioSeqs(8, "after, next call");
    ASSERT_EQ(requests(1).size(), 1u);
    ASSERT_TRUE(eventually([&] {
        const auto docs = q_->frameDataDocumentsForTesting();
        return docs.size() == 2 && !docs[0].contains("audio");
    }));
    const auto docs = q_->frameDataDocumentsForTesting();
    EXPECT_EQ(docs[0]["session_id"], 910);
    EXPECT_EQ(docs[0]["video"], json::array({{{"uid", "7"}, {"log", "after, same call"}}}));
    EXPECT_EQ(docs[1]["session_id"], 911);
}

TEST_F(FrameDataTest, ListIsBounded) {
    VRLCallQuality::PendingLimits limits;
    limits.maxFrameDocuments = 2;
    q_->setPendingLimitsForTesting(limits);
    for (int i = 0; i < 4; ++i) q_->reportAudioSeqs(i, "entry");  // session id 0: one document each
    ASSERT_TRUE(waitIdle(*q_));
    const auto docs = q_->frameDataDocumentsForTesting();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["audio"][0]["uid"], "2");  // the oldest went first
}

}  // namespace
}  // namespace vrltest
