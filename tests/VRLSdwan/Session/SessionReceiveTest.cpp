// The receive dispatch: what is accepted from whom, where it goes, how
// requests are answered, malformed requests and payloads, and a member's
// first packets arriving on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

using namespace sessiontest;

namespace {
constexpr long long kSid = 77;
constexpr long long kMe = 1;

VRLUdpMessage msgOf(VRLUdpMessageType type, long long from, const shared_const_buffer& payload, long long dest = 0,
                    long long session = kSid) {
    return VRLUdpMessage(type, from, session, dest, payload, shared_const_buffer::EMPTY());
}

// Releases all waiting threads together, round after round.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lk(m_);
        const int round = round_;
        if (++count_ == n_) {
            count_ = 0;
            ++round_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lk, [&] { return round_ != round; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const int n_;
    int count_ = 0;
    int round_ = 0;
};

// A started member whose sends never reach the other side: the test reads
// what was sent off its socket.
struct SilentMember {
    SilentMember() : me(kMe, kSid, link.socket(0)) {
        link.setLoss(1.0);
        me.session->init();
    }
    FakeSessionLink link;
    Member me;
    std::shared_ptr<FakeSessionSocket> sock = link.socket(0);
};

class SessionReceiveTest : public ::testing::Test, protected SilentMember {};
}  // namespace

TEST_F(SessionReceiveTest, DropsMessagesOfOtherSessionsMembersAndTypes) {
    vrltest::LogCapture logs;
    // Each of these lines is written once per interval: a new one opens
    // before each message.
    vrl::ScopedManualClock clock;
    auto nextInterval = [] { vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs); };
    VRLAudioQueueOut out;
    std::vector<shared_const_buffer> packets;
    for (short s = 0; s < 4; ++s) packets = out.groupAndRaptorAudioData(buf("hello"), buf(std::string("\xA0\0\0", 3)), s);
    nextInterval();
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 2, packets[0], 0, kSid + 1));
    EXPECT_TRUE(logs.contains("receive umsg from session:78 different from current:77"));
    nextInterval();
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 2, packets[0], 3));
    EXPECT_TRUE(logs.contains("receive umsg with dest:3 != vuid:1"));
    nextInterval();
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeStreamRequest, 2, buf("x")));
    nextInterval();
    me.session->receivedUmsg(msgOf(static_cast<VRLUdpMessageType>(64), 2, buf("x")));
    EXPECT_EQ(logs.count("received unknown message type:"), 2u);
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 0u);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 2, packets[0], kMe));
    ASSERT_TRUE(waitFor([&] { return me.engines->of(kAudio).size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
}

TEST_F(SessionReceiveTest, ActiveParticipantsDecideWhoGetsQueues) {
    vrltest::LogCapture logs;
    auto only3 = std::make_shared<VRLTransportSession::ParticipantMap>(VRLTransportSession::ParticipantMap{{3, 1}});
    me.session->setActiveParticipants(only3);
    EXPECT_EQ(sock->participants, only3);
    VRLAudioQueueOut aout;
    std::vector<shared_const_buffer> audio;
    for (short s = 0; s < 4; ++s) audio = aout.groupAndRaptorAudioData(buf("a"), buf(std::string("\xA0\0\0", 3)), s);
    VRLVideoQueueOut vout;
    const auto video = vout.raptorVideoData(buf("frame"), buf("vctx06"), 0, true);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 2, audio[0]));
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrame, 2, video[0]));
    EXPECT_TRUE(logs.contains("transport active-participants cannot find audio from :2. size:1."));
    EXPECT_TRUE(logs.contains("and all participants:3,"));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 0u);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 3, audio[0]));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
    // An empty map keeps every queue and does not reach the socket.
    me.session->setActiveParticipants(std::make_shared<VRLTransportSession::ParticipantMap>());
    EXPECT_EQ(sock->participants, only3);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 2, audio[0]));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 2u);
    // A non-empty map drops the queues of everyone else.
    me.session->setActiveParticipants(only3);
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
}

// Before the participant list arrives every sender id is admitted: invented
// ids share a fixed number of queues, and a listed member still gets one.
TEST_F(SessionReceiveTest, UnlistedSendersShareACappedNumberOfQueues) {
    constexpr long long kInvented = 1000000;
    constexpr size_t kSenders = 3 * VRLTransportSession::kMaxReceiveQueues;
    VRLAudioQueueOut aout;
    std::vector<shared_const_buffer> audio;
    for (short s = 0; s < 4; ++s) audio = aout.groupAndRaptorAudioData(buf("a"), buf(std::string("\xA0\0\0", 3)), s);
    for (size_t i = 0; i < kSenders; ++i)
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, kInvented + static_cast<long long>(i), audio[0]));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), VRLTransportSession::kMaxReceiveQueues);
    me.session->setActiveParticipants(
        std::make_shared<VRLTransportSession::ParticipantMap>(VRLTransportSession::ParticipantMap{{3, 1}, {4, 2}}));
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 3, audio[0]));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
}

// Before the list, the queues of senders that hand nothing over for a while
// go, whether or not they delivered earlier (an invented id completes one
// tiny frame as easily as none), which makes room for senders that come
// later; a sender whose frames keep arriving keeps its queue, and so does
// every listed member.
TEST_F(SessionReceiveTest, QueuesThatNeverDeliverGoBeforeTheList) {
    constexpr long long kInvented = 1000000;
    constexpr long long kMember = 3;
    constexpr long long kListedSilent = 4;
    constexpr long long kOnceThenQuiet = 5;
    constexpr size_t kSenders = VRLTransportSession::kMaxReceiveQueues;
    constexpr uint16_t kSymbol = 100;
    vrl::ScopedManualClock clock;
    VRLAudioQueueOut aout;
    std::vector<shared_const_buffer> audio;
    for (short s = 0; s < 4; ++s) audio = aout.groupAndRaptorAudioData(buf("a"), buf(std::string("\xA0\0\0", 3)), s);
    size_t heard = 0;
    auto delivers = [&](long long from, const shared_const_buffer& frame) {
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, from, frame));
        ++heard;
        ASSERT_TRUE(waitFor([&] { return me.engines->of(kAudio).size() == heard; }, std::chrono::seconds(5)));
    };
    size_t memberFrames = 0;
    auto memberSpeaks = [&] { delivers(kMember, audio[memberFrames++]); };
    // A session's tick has run past the queues' age, with the member
    // speaking halfway, and has left `expected` queues. Ticks at the
    // halfway point may run more than once, and one may send its keep-alive
    // after the member spoke: the drop itself is what is waited for.
    auto afterATick = [&](size_t expected) {
        vrl::KitClock::advanceMsForTesting(VRLTransportSession::kUndeliveredQueueMs / 2);
        memberSpeaks();
        vrl::KitClock::advanceMsForTesting(VRLTransportSession::kUndeliveredQueueMs -
                                           VRLTransportSession::kUndeliveredQueueMs / 2);
        // The count is checked after, whatever this wait found.
        (void)waitFor([&] { return me.session->receiveQueueCountForTesting() == expected; }, std::chrono::seconds(10));
    };
    memberSpeaks();
    delivers(kOnceThenQuiet, audio[0]);
    // Frames of two blocks whose second block never gets a symbol.
    const auto half = queuetest::rawSymbol(7, 2 * kSymbol, kSymbol, 2, 0, 0);
    auto strangerSends = [&](long long from) {
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoPFrame, from, half));
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeNonUniData, from, half));
    };
    for (size_t i = 0; i < kSenders; ++i) strangerSends(kInvented + static_cast<long long>(i));
    ASSERT_EQ(me.session->receiveQueueCountForTesting(), 2 + 2 * kSenders);
    strangerSends(kInvented + static_cast<long long>(kSenders));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 2 + 2 * kSenders) << "the cap holds";
    afterATick(1u);
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
    strangerSends(kInvented + static_cast<long long>(kSenders));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 3u);

    me.session->setActiveParticipants(std::make_shared<VRLTransportSession::ParticipantMap>(
        VRLTransportSession::ParticipantMap{{kMember, 1}, {kListedSilent, 2}}));
    strangerSends(kListedSilent);
    afterATick(3u);
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 3u);
}

// The participant list always names this member, and a path may claim its
// id: nothing that does makes a queue (and so no decoder or jitter buffer),
// before the list or with it, while another member's media does.
TEST_F(SessionReceiveTest, MediaUnderThisMembersOwnIdMakesNoQueue) {
    constexpr long long kOther = 3;
    constexpr uint16_t kSymbol = 100;
    VRLAudioQueueOut aout;
    std::vector<shared_const_buffer> audio;
    for (short s = 0; s < 4; ++s) audio = aout.groupAndRaptorAudioData(buf("a"), buf(std::string("\xA0\0\0", 3)), s);
    const auto symbol = queuetest::rawSymbol(7, 2 * kSymbol, kSymbol, 2, 0, 0);
    struct Row {
        VRLUdpMessageType type;
        shared_const_buffer payload;
    };
    const Row rows[] = {{VRLUdpMessageTypeAudio, audio[0]},       {VRLUdpMessageTypeVideoIFrame, symbol},
                        {VRLUdpMessageTypeVideoPFrame, symbol},   {VRLUdpMessageTypeThumbIFrame, symbol},
                        {VRLUdpMessageTypeNonUniData, symbol},    {VRLUdpMessageTypeUniData, symbol}};
    for (const bool listed : {false, true}) {
        if (listed)
            me.session->setActiveParticipants(std::make_shared<VRLTransportSession::ParticipantMap>(
                VRLTransportSession::ParticipantMap{{kMe, 1}, {kOther, 2}}));
        for (const auto& row : rows) {
            me.session->receivedUmsg(msgOf(row.type, kMe, row.payload));
            EXPECT_EQ(me.session->receiveQueueCountForTesting(), 0u) << "type " << row.type << " listed " << listed;
        }
    }
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrame, kOther, symbol));
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), 1u);
}

TEST_F(SessionReceiveTest, TheFirstVideoPacketChoosesTheStream) {
    VRLVideoQueueOut thumbs, mains;
    const auto t = thumbs.raptorVideoData(buf("thumbframe"), buf("thumb!"), 0, true);
    const auto m = mains.raptorVideoData(buf("mainframe"), buf("main!!"), 0, true);
    for (const auto& p : t) me.session->receivedUmsg(msgOf(VRLUdpMessageTypeThumbIFrame, 2, p));
    EXPECT_EQ(me.session->receiveQueueMode(2), std::optional<int>(1));
    EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeThumbIFrameRequest), 1u) << "a new queue asks for a key frame";
    ASSERT_TRUE(waitFor([&] { return me.engines->of(kThumb).size() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(me.session->streamMismatch());
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrame, 2, m[0]));
    EXPECT_TRUE(me.session->streamMismatch());
    EXPECT_EQ(me.session->receiveQueueMode(2), std::optional<int>(1));
    // The video engine's request follows the queue's stream.
    sock->clearSent();
    me.session->askForIFrameFrom(2);
    me.session->askForIFrameFrom(9);
    EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeThumbIFrameRequest), 1u);
    EXPECT_EQ(sock->sent().size(), 1u);
}

TEST_F(SessionReceiveTest, RequestsAreAnsweredFromTheSendQueues) {
    me.session->sendVideoData(buf(std::string(500, 'v')), buf("thumb!"), 9, true, true);
    const size_t sentPackets = sock->sentOfType(VRLUdpMessageTypeThumbIFrame);
    ASSERT_GT(sentPackets, 0u);
    sock->clearSent();
    VRLNackPacket whole;
    whole.seqid = 9;
    whole.tries = 1;
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeThumbNack, 5, whole.toData()));
    EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeThumbIFrame), sentPackets) << "a key frame goes back as type 51";
    for (const auto& m : sock->sent()) EXPECT_EQ(m.dest, 5);
    sock->clearSent();
    whole.seqid = 10;  // never sent
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, 5, whole.toData()));
    EXPECT_TRUE(sock->sent().empty());

    me.session->sendData(buf("payload"), buf("uni"), 4, 5);
    sock->clearSent();
    whole.seqid = 4;
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeUniDataNack, 5, whole.toData()));
    EXPECT_GT(sock->sentOfType(VRLUdpMessageTypeUniData), 0u);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeNonUniDataNack, 5, whole.toData()));
    EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeNonUniData), 0u) << "forms are apart";

    // A key-frame request without capability bytes reaches the video engine.
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrameRequest, 5, shared_const_buffer::EMPTY()));
    EXPECT_TRUE(me.engines->mainKeyWanted);
}

// Any member (and a relay, for any id) can ask again and again: repeats are
// held to a byte budget per requester and second, and key-frame requests
// reach the video engine once per member, stream and interval.
TEST_F(SessionReceiveTest, RequestsDrawBoundedRepeatsAndKeyFrames) {
    vrl::ScopedManualClock clock;
    constexpr int kFrames = 60;
    constexpr size_t kFrameBytes = 20000;
    constexpr int kAsks = 5;
    for (short s = 1; s <= kFrames; ++s)
        me.session->sendVideoData(buf(std::string(kFrameBytes, 'v')), buf("main!!"), s, s == 1, false);
    sock->clearSent();
    VRLNackPacket whole;
    whole.tries = 1;
    for (int k = 0; k < kAsks; ++k)
        for (short s = 1; s <= kFrames; ++s) {
            whole.seqid = s;
            me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, 5, whole.toData()));
        }
    size_t bytes = 0;
    for (const auto& m : sock->sent()) bytes += m.payload.size();
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, VRLTransportSession::kRetransmitBytesPerSecond);

    struct Ask {
        long long from;
        VRLUdpMessageType type;
        int64_t advanceMs;
        int expected;  // key requests seen by the engine so far
    };
    // A key frame goes to every member: another member's request within the
    // interval is served by the one already asked for.
    const Ask asks[] = {
        {5, VRLUdpMessageTypeVideoIFrameRequest, 0, 1},
        {5, VRLUdpMessageTypeVideoIFrameRequest, 0, 1},
        {5, VRLUdpMessageTypeVideoIFrameRequest, VRLTransportSession::kIFrameAnswerIntervalMs - 1, 1},
        {5, VRLUdpMessageTypeThumbIFrameRequest, 0, 2},
        {6, VRLUdpMessageTypeVideoIFrameRequest, 0, 2},
        {6, VRLUdpMessageTypeVideoIFrameRequest, 1, 3},
        {5, VRLUdpMessageTypeVideoIFrameRequest, 0, 3},
    };
    for (const auto& a : asks) {
        vrl::KitClock::advanceMsForTesting(a.advanceMs);
        me.session->receivedUmsg(msgOf(a.type, a.from, shared_const_buffer::EMPTY()));
        EXPECT_EQ(me.engines->keyRequests, a.expected) << "from " << a.from;
    }
}

// Requester ids cost a relay (or a member) nothing to invent: rotating them
// must not multiply what the session sends back or hands the video engine,
// and once the participant list is set only its members are answered.
TEST(SessionRequestBudget, RotatingRequesterIdsDrawNoMoreThanOneSessionBudget) {
    constexpr long long kMember = 5;
    constexpr long long kFirstInvented = 1000;
    constexpr int kFrames = 60;
    constexpr size_t kFrameBytes = 20000;
    constexpr int kRounds = 5;
    constexpr int kKeyAsks = 1000;
    struct Case {
        const char* name;
        int ids;  // requester ids taking turns; 1: the member alone
        bool listSet;
        size_t maxBytes;
        int maxKeys;  // key-frame requests reaching the video engine
    };
    const Case cases[] = {
        {"one requester", 1, false, VRLTransportSession::kRetransmitBytesPerSecond, 1},
        {"200 ids before the list", 200, false, VRLTransportSession::kRetransmitSessionBytesPerSecond, 1},
        {"1000 ids before the list", 1000, false, VRLTransportSession::kRetransmitSessionBytesPerSecond, 1},
        {"200 unlisted ids once the list is set", 200, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentMember member;
        Member& me = member.me;
        const auto& sock = member.sock;
        // Set after the member, and so gone before it: its close runs on the steady clock.
        vrl::ScopedManualClock clock;
        if (c.listSet)
            me.session->setActiveParticipants(std::make_shared<VRLTransportSession::ParticipantMap>(
                VRLTransportSession::ParticipantMap{{kMember, 1}}));
        for (short s = 1; s <= kFrames; ++s) {
            me.session->sendVideoData(buf(std::string(kFrameBytes, 'v')), buf("main!!"), s, s == 1, false);
            me.session->sendData(buf(std::string(kFrameBytes, 'd')), buf("bro"), s);
        }
        sock->clearSent();
        auto requester = [&](int i) { return c.ids == 1 ? kMember : kFirstInvented + i % c.ids; };
        VRLNackPacket whole;
        whole.tries = 1;
        for (int k = 0; k < kRounds; ++k)
            for (short s = 1; s <= kFrames; ++s) {
                whole.seqid = s;
                const long long from = requester(k * kFrames + s);
                me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, from, whole.toData()));
                me.session->receivedUmsg(msgOf(VRLUdpMessageTypeNonUniDataNack, from, whole.toData()));
            }
        size_t bytes = 0;
        for (const auto& m : sock->sent()) bytes += m.payload.size();
        EXPECT_LE(bytes, c.maxBytes);
        EXPECT_EQ(bytes > 0, c.maxBytes > 0);
        for (int i = 0; i < kKeyAsks; ++i)
            me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrameRequest, requester(i), shared_const_buffer::EMPTY()));
        EXPECT_EQ(me.engines->keyRequests, c.maxKeys);
        if (!c.listSet) continue;
        // The member itself is still answered.
        vrl::KitClock::advanceMsForTesting(VRLTransportSession::kRetransmitWindowMs);
        sock->clearSent();
        whole.seqid = 1;
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, kMember, whole.toData()));
        EXPECT_GT(sock->sent().size(), 0u);
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoIFrameRequest, kMember, shared_const_buffer::EMPTY()));
        EXPECT_EQ(me.engines->keyRequests, 1);
    }
}

// The table of requesters is bounded, but a flood of new ids must not hand
// a member whose allowance is spent a fresh one.
TEST(SessionRequestBudget, ASpentAllowanceOutlastsAFloodOfNewRequesterIds) {
    constexpr long long kMember = 5;
    constexpr long long kFirstInvented = 1000;
    constexpr int kFrames = 60;
    constexpr size_t kFrameBytes = 20000;
    constexpr int kNewIds = 1000;
    constexpr int kMemberEvery = 10;
    SilentMember member;
    Member& me = member.me;
    const auto& sock = member.sock;
    // Set after the member, and so gone before it: its close runs on the steady clock.
    vrl::ScopedManualClock clock;
    for (short s = 1; s <= kFrames; ++s)
        me.session->sendVideoData(buf(std::string(kFrameBytes, 'v')), buf("main!!"), s, s == 1, false);
    sock->clearSent();
    VRLNackPacket whole;
    whole.tries = 1;
    for (short s = 1; s <= kFrames; ++s) {
        whole.seqid = s;
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, kMember, whole.toData()));
    }
    ASSERT_GT(sock->sent().size(), 0u);
    // Past the send queue's pacing of repeated answers, within the second.
    constexpr int64_t kPastPacingMs = 200;
    vrl::KitClock::advanceMsForTesting(kPastPacingMs);
    sock->clearSent();
    whole.seqid = 1;
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, kMember, whole.toData()));
    ASSERT_EQ(sock->sent().size(), 0u) << "the member's allowance ran out";
    for (int i = 0; i < kNewIds; ++i) {
        me.session->receivedUmsg(
            msgOf(VRLUdpMessageTypeVideoIFrameRequest, kFirstInvented + i, shared_const_buffer::EMPTY()));
        if (i % kMemberEvery != 0) continue;
        whole.seqid = static_cast<short>(1 + i / kMemberEvery % kFrames);
        me.session->receivedUmsg(msgOf(VRLUdpMessageTypeVideoNack, kMember, whole.toData()));
    }
    EXPECT_EQ(sock->sent().size(), 0u) << "nothing more within the same second";
}

// Members that ask for every frame as it is sent must not leave nothing (or
// next to nothing) for one whose loss is real, and neither may invented
// requester ids: a kept frame's answers are counted per requester, and the
// session's bytes are split into parts nothing cheap buys. Once the list is
// set each listed member has a part of its own; before it, a requester's
// part follows the media its own queues delivered lately, and requesters
// that delivered nothing share one part. The real requester keeps at least a
// third of what it gets alone.
TEST(SessionRequestBudget, GreedyRequestersLeaveAPartForARealOne) {
    constexpr long long kReal = 5;
    constexpr long long kFirstGreedy = 1000;
    constexpr size_t kFrameBytes = 20000;
    constexpr int64_t kFrameMs = 40;
    constexpr int kFramesPerSecond = 25;
    constexpr int kSeconds = 4;
    constexpr int kRealLag = 2;  // the real one asks for the frame sent two before
    constexpr size_t kMediaBytes = 200;
    constexpr size_t kTinyBytes = 1;
    constexpr int kAudioGroup = 4;
    enum class Sends { kNothing, kMedia, kTiny };
    struct Row {
        const char* name;
        int greedy;
        int askedBack;  // each greedy one asks for each of the last this many frames
        Sends greedySends;
        bool listSet;
        int listedGreedy;
        // Data requests too: they take the same split as video ones, and a
        // session that sent data takes seconds to close, so only some rows.
        bool data;
    };
    const Row alone = {"alone", 0, 0, Sends::kNothing, false, 0, true};
    const Row rows[] = {
        {"two greedy members sending media as the real one does, before the list", 2, 60, Sends::kMedia, false, 0, false},
        {"200 invented ids sending nothing, before the list", 200, 1, Sends::kNothing, false, 0, true},
        {"200 invented ids completing a tiny frame each second, before the list", 200, 1, Sends::kTiny, false, 0, false},
        {"two greedy listed members beside 198 unlisted ids", 200, 3, Sends::kNothing, true, 2, false},
    };
    struct Kind {
        const char* name;
        std::function<void(VRLTransportSession&, short)> send;
        VRLUdpMessageType request;
    };
    const Kind kinds[] = {
        {"video",
         [&](VRLTransportSession& s, short seq) {
             s.sendVideoData(buf(std::string(kFrameBytes, 'v')), buf("main!!"), seq, seq == 0, false);
         },
         VRLUdpMessageTypeVideoNack},
        {"data", [&](VRLTransportSession& s, short seq) { s.sendData(buf(std::string(kFrameBytes, 'd')), buf("bro"), seq); },
         VRLUdpMessageTypeNonUniDataNack},
    };
    // What the real requester is answered, in all and in its worst second,
    // and the most the session answered in one second.
    struct Answered {
        size_t toReal = 0, worstSecond = SIZE_MAX, mostInASecond = 0;
    };
    auto run = [&](const Kind& k, const Row& row) {
        SilentMember member;
        Member& me = member.me;
        const auto& sock = member.sock;
        // Set after the member, and so gone before it: its close runs on the steady clock.
        vrl::ScopedManualClock clock;
        auto greedy = [&](int i) { return kFirstGreedy + i; };
        if (row.listSet) {
            VRLTransportSession::ParticipantMap list{{kMe, 0}, {kReal, 1}};
            for (int i = 0; i < row.listedGreedy; ++i) list.emplace(greedy(i), 2 + i);
            me.session->setActiveParticipants(std::make_shared<VRLTransportSession::ParticipantMap>(list));
        }
        // Each requester's own member sends audio: one group of frames a second.
        VRLAudioQueueOut media, tiny;
        short group = 0;
        size_t heard = 0;
        auto sendAudio = [&] {
            std::vector<shared_const_buffer> real, small;
            for (int f = 0; f < kAudioGroup; ++f) {
                const short seq = static_cast<short>(group * kAudioGroup + f);
                const auto actx = buf(std::string("\xA0\0\0", 3));
                real = media.groupAndRaptorAudioData(buf(std::string(kMediaBytes, 'a')), actx, seq);
                small = tiny.groupAndRaptorAudioData(buf(std::string(kTinyBytes, 't')), actx, seq);
            }
            ++group;
            auto sendGroup = [&](long long from, const std::vector<shared_const_buffer>& g) {
                for (int f = 0; f < kAudioGroup; ++f) me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, from, g[f]));
                heard += kAudioGroup;
            };
            sendGroup(kReal, real);
            // Before the list at most kMaxReceiveQueues senders get queues.
            const int sending = std::min<int>(row.greedy, VRLTransportSession::kMaxReceiveQueues - 1);
            if (row.greedySends != Sends::kNothing)
                for (int i = 0; i < sending; ++i) sendGroup(greedy(i), row.greedySends == Sends::kMedia ? real : small);
            ASSERT_TRUE(waitFor([&] { return me.engines->of(kAudio).size() == heard; }, std::chrono::seconds(10)));
        };
        auto ask = [&](long long from, int seq) {
            VRLNackPacket whole;
            whole.seqid = static_cast<short>(seq);
            whole.tries = 1;
            me.session->receivedUmsg(msgOf(k.request, from, whole.toData()));
        };
        Answered a;
        short seq = 0;
        // The real requester's loss began before the others started asking.
        if (!row.listSet) sendAudio();
        k.send(*me.session, seq);
        ask(kReal, seq++);
        vrl::KitClock::advanceMsForTesting(kFrameMs);
        for (int second = 0; second < kSeconds; ++second) {
            if (!row.listSet && second != 0) sendAudio();
            size_t toReal = 0, toAll = 0;
            for (int f = 0; f < kFramesPerSecond; ++f, ++seq) {
                k.send(*me.session, seq);
                sock->clearSent();
                for (int g = 0; g < row.greedy; ++g)
                    for (int back = 0; back < row.askedBack; ++back) ask(greedy(g), seq - back);
                ask(kReal, seq - kRealLag);
                // Answers go to their requester alone; what this member sends to all is not counted.
                for (const auto& m : sock->sent()) {
                    if (m.dest != 0) toAll += m.payload.size();
                    if (m.dest == kReal) toReal += m.payload.size();
                }
                vrl::KitClock::advanceMsForTesting(kFrameMs);
            }
            a.toReal += toReal;
            a.worstSecond = std::min(a.worstSecond, toReal);
            a.mostInASecond = std::max(a.mostInASecond, toAll);
        }
        return a;
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const Answered byItself = run(k, alone);
        ASSERT_GT(byItself.worstSecond, 0u);
        for (const auto& row : rows) {
            if (k.request == VRLUdpMessageTypeNonUniDataNack && !row.data) continue;
            SCOPED_TRACE(row.name);
            const Answered beside = run(k, row);
            EXPECT_LE(beside.mostInASecond, VRLTransportSession::kRetransmitSessionBytesPerSecond);
            EXPECT_GE(beside.worstSecond, byItself.worstSecond / 3);
        }
    }
}

// Sender ids cost a relay nothing: 200 of them feeding frames that never
// complete draw, all queues and request kinds together (retransmission and
// key-frame requests, and their copies), no more requests a second than the
// session's budget.
TEST(SessionRequestBudget, ManySendersDrawRequestsWithinTheSessionsBudget) {
    constexpr int kSenders = 200;
    constexpr long long kFirstSender = 700000;
    constexpr int kSeconds = 5;
    constexpr int64_t kStepMs = 10;
    constexpr int kStepsPerSecond = 100;
    constexpr uint16_t kSymbol = 200;
    constexpr int kKeyEvery = 13;  // a key frame opens each run of frames
    constexpr int kJump = 200;     // the run's last frame lands far ahead and clears the queue
    // One symbol of a frame of two blocks: block 1 never gets one.
    auto half = [](short seq) { return queuetest::rawSymbol(seq, 2 * kSymbol, kSymbol, 2, 0, 0); };
    struct Case {
        const char* name;
        std::function<std::vector<VRLUdpMessage>(long long, int)> step;  // sender, its step number
    };
    const Case cases[] = {
        {"video",
         [&](long long from, int n) {
             const bool key = n % kKeyEvery == 0;
             const short seq = static_cast<short>(n % kKeyEvery == kKeyEvery - 1 ? n + kJump : n);
             return std::vector<VRLUdpMessage>{
                 msgOf(key ? VRLUdpMessageTypeVideoIFrame : VRLUdpMessageTypeVideoPFrame, from, half(seq))};
         }},
        {"broadcast and unicast data",
         [&](long long from, int n) {
             return std::vector<VRLUdpMessage>{msgOf(VRLUdpMessageTypeNonUniData, from, half(static_cast<short>(n))),
                                               msgOf(VRLUdpMessageTypeUniData, from, half(static_cast<short>(n)), kMe)};
         }},
    };
    const VRLUdpMessageType requests[] = {VRLUdpMessageTypeVideoNack, VRLUdpMessageTypeThumbNack,
                                          VRLUdpMessageTypeVideoIFrameRequest, VRLUdpMessageTypeThumbIFrameRequest,
                                          VRLUdpMessageTypeNonUniDataNack, VRLUdpMessageTypeUniDataNack};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentMember member;
        Member& me = member.me;
        const auto& sock = member.sock;
        // Set after the member, and so gone before it: its close runs on the steady clock.
        vrl::ScopedManualClock clock;
        for (int step = 0; step < kSeconds * kStepsPerSecond; ++step) {
            for (int i = 0; i < kSenders; ++i)
                for (const auto& m : c.step(kFirstSender + i, step)) me.session->receivedUmsg(m);
            vrl::KitClock::advanceMsForTesting(kStepMs);
        }
        // The queues' strands catch up (the clock stands still meanwhile).
        size_t sent = 0;
        for (int calm = 0; calm < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const size_t now = sock->sent().size();
            calm = now == sent ? calm + 1 : 0;
            sent = now;
        }
        size_t asked = 0;
        for (const auto& m : sock->sent())
            asked += std::find(std::begin(requests), std::end(requests), m.type) != std::end(requests);
        EXPECT_GT(asked, 0u);
        EXPECT_LE(asked, (kSeconds + 1) * size_t{VRLReceiveBudget::kMaxRequestsPerSecond});
    }
}

TEST_F(SessionReceiveTest, MalformedRequestsAndPayloadsAreRefused) {
    me.session->sendVideoData(buf(std::string(3000, 'v')), buf("main!!"), 1, false, false);
    me.session->sendData(buf(std::string(3000, 'd')), buf("bro"), 1);
    sock->clearSent();
    const std::vector<std::string> bad = {
        std::string("\x00\x01\x01", 3),                                  // shorter than the header
        std::string("\x00\x01\x01\x01\x00\x00\x00", 7),                  // one block announced, 3 bytes
        std::string("\x00\x01\x01\x02", 4) + std::string(8, '\xFF'),     // two blocks, one bitmap
        std::string("\x00\x01\x01\xFF", 4) + std::string(16, '\x00'),    // 255 blocks
        std::string("\x00\x01\x63\x00", 4),                              // tries 99
    };
    for (const auto& b : bad) {
        for (auto t : {VRLUdpMessageTypeVideoNack, VRLUdpMessageTypeThumbNack, VRLUdpMessageTypeNonUniDataNack,
                       VRLUdpMessageTypeUniDataNack})
            me.session->receivedUmsg(msgOf(t, 5, buf(b)));
    }
    EXPECT_TRUE(sock->sent().empty());
    // Media payloads with impossible headers: refused on the strands, nothing delivered.
    const std::vector<std::string> junk = {
        "", "x", std::string(11, '\0'), std::string("\x00\x01\x00\x00\x10\x00\x04\x01\x05\x00\x00", 11) + "abcd",
        std::string("\x00\x01\x00\x10\x00\xFF\xFF\x01\x00\x00\x00", 11)};
    for (const auto& j : junk)
        for (auto t : {VRLUdpMessageTypeAudio, VRLUdpMessageTypeVideoIFrame, VRLUdpMessageTypeThumbIFrame,
                       VRLUdpMessageTypeNonUniData, VRLUdpMessageTypeUniData})
            me.session->receivedUmsg(msgOf(t, 6, buf(j)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(me.engines->received.empty());
}

TEST_F(SessionReceiveTest, FirstPacketsOnManyThreadsLandInOneQueue) {
    constexpr int kThreads = 8;
    constexpr int kMembers = 20;
    // Each member's first group: the four source packets go out on four threads at once.
    std::vector<std::vector<shared_const_buffer>> groups;
    for (int m = 0; m < kMembers; ++m) {
        VRLAudioQueueOut out;
        std::vector<shared_const_buffer> g;
        for (short s = 0; s < 4; ++s)
            g = out.groupAndRaptorAudioData(buf(frameBytes(kAudio, s, 50)), buf(std::string("\xA0\0\0", 3)), s);
        groups.push_back(g);
    }
    Barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int m = 0; m < kMembers; ++m) {
                sync.arrive_and_wait();
                if (t < 4) me.session->receivedUmsg(msgOf(VRLUdpMessageTypeAudio, 100 + m, groups[m][static_cast<size_t>(t)]));
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(waitFor([&] { return me.engines->of(kAudio).size() >= 4u * kMembers; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(me.engines->of(kAudio).size(), 4u * kMembers) << "no first packet lost, none twice";
    EXPECT_EQ(me.session->receiveQueueCountForTesting(), static_cast<size_t>(kMembers));
}

// Members, relays and anyone with a relay's address reach the dispatch at
// their own rate: 2,000 messages of each kind it drops or answers with a
// request write a few lines per interval.
TEST_F(SessionReceiveTest, RefusedMessagesWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr size_t kAllLines = 8;
    constexpr long long kInvented = 1000000;
    vrl::ScopedManualClock clock;
    VRLVideoQueueOut thumbs, mains;
    const auto thumb = thumbs.raptorVideoData(buf("thumbframe"), buf("thumb!"), 0, true);
    const auto main = mains.raptorVideoData(buf("mainframe"), buf("main!!"), 0, true);
    me.session->receivedUmsg(msgOf(VRLUdpMessageTypeThumbIFrame, 2, thumb[0]));  // 2's queue takes thumbnails
    struct Case {
        const char* name;
        std::function<VRLUdpMessage(int)> message;
        const char* line;
    };
    const Case cases[] = {
        {"another session", [&](int) { return msgOf(VRLUdpMessageTypeAudio, 2, buf("x"), 0, kSid + 1); },
         "different from current"},
        {"another member", [&](int) { return msgOf(VRLUdpMessageTypeAudio, 2, buf("x"), kMe + 1); }, "!= vuid"},
        {"an unknown type", [&](int) { return msgOf(static_cast<VRLUdpMessageType>(64), 2, buf("x")); },
         "received unknown message type"},
        {"main video to a thumbnail queue", [&](int) { return msgOf(VRLUdpMessageTypeVideoIFrame, 2, main[0]); },
         "收到正常流"},
        {"video from ever new ids",
         [&](int i) { return msgOf(VRLUdpMessageTypeVideoIFrame, kInvented + i, main[0]); }, "sending ask for iframe"},
    };
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        for (int i = 0; i < kDatagrams; ++i) me.session->receivedUmsg(c.message(i));
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        // Nor does anything else on the way write a line for each.
        EXPECT_LE(log.records().size(), kAllLines);
    }
}
