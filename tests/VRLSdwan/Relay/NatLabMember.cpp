// One call member for the NAT lab: the kit's relay socket with its peer layer,
// run inside a member's network namespace (started with "ip netns exec").
//
//   natlab_member --uid U --session S --relays ip:port,ip:port,...
//                 --members U1,U2,... [--ratio 50] [--cores 8] [--log FILE]
//
// It registers with the relays, follows the direct paths to the other members
// and prints one line per event on standard output, after a first line
// "READY {...}":
//
//   EVENT {"event":"registered","ms":T}
//   EVENT {"event":"direct","peer":P,"address":"ip:port","ms":T}
//   EVENT {"event":"relayed","peer":P,"ms":T}   (a direct path was lost)
//   EVENT {"event":"peer_relay","peer":P,"on":B}  (P announced it forwards, or stopped)
//   EVENT {"event":"media","from":P,"relay":N,"peer":M,"paths":{"tid":n,...},
//          "video_paths":{"tid":n,...}}       (answer to "received")
//   EVENT {"event":"stats","sent":N,"peer_out":B,"priorities":[...]}
//                                             (answer to "stats")
//
// T counts milliseconds from the start. Standard input takes one JSON
// command per line:
//
//   {"cmd":"audio","count":N}  sends N audio messages through the socket's
//                              send path (peer or relay, as it chooses)
//   {"cmd":"stream","every_ms":N} sends one audio message every N ms from now
//                              on (0 stops); with "video":true every other
//                              pair is a pair of main-video messages instead
//   {"cmd":"request","main":[P,...]} sends a stream request asking for the
//                              main video of the members listed
//   {"cmd":"received","from":P} answers with the audio messages received from
//                              P, counted by the path they came on (a server
//                              relay's or a peer's) and by path index
//   {"cmd":"participants"}     hands the socket the call's members again, as
//                              the session does when they change
//   {"cmd":"stats"}            answers with the audio messages sent so far, the
//                              bytes sent over peer paths in the last second and
//                              the relay priority of each path
//
// The member stops when its input closes. --log writes the kit's peer-layer
// log lines ("p2p" in them) to FILE. --cores sets the core count the device
// facts report (the peer-relay role needs more than two).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kPollMs = 20;
constexpr int kDefaultRatio = 50;
constexpr size_t kInputChunk = 4096;
constexpr int kAudioPayload = 160;
constexpr int kDefaultCores = 8;
// Console level of the kit's logger that lets only errors through.
constexpr int kConsoleErrorsOnly = 5;

struct Args {
    int64_t uid = 0;
    int64_t session = 0;
    std::vector<std::string> relays;
    std::vector<int64_t> members;
    int ratio = kDefaultRatio;
    int cores = kDefaultCores;
    std::string log;
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ','))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

bool parseArgs(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--uid") {
            a.uid = std::stoll(v);
        } else if (k == "--session") {
            a.session = std::stoll(v);
        } else if (k == "--relays") {
            a.relays = splitList(v);
        } else if (k == "--members") {
            for (const auto& m : splitList(v)) a.members.push_back(std::stoll(m));
        } else if (k == "--ratio") {
            a.ratio = std::stoi(v);
        } else if (k == "--cores") {
            a.cores = std::stoi(v);
        } else if (k == "--log") {
            a.log = v;
        } else {
            return false;
        }
    }
    return a.uid != 0 && !a.relays.empty() && !a.members.empty();
}

// The member's own lines; the kit's console output goes elsewhere, so that
// nothing interleaves with them.
FILE* gOut = stdout;

void emit(const nlohmann::json& j) {
    std::fprintf(gOut, "EVENT %s\n", j.dump().c_str());
    std::fflush(gOut);
}

// Keeps standard output for the member's lines and sends the kit's console
// log to /dev/null.
void separateOutput() {
    const int own = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own < 0 || null < 0) return;
    dup2(null, STDOUT_FILENO);
    close(null);
    if (FILE* f = fdopen(own, "w")) gOut = f;
    setStdoutLevel(kConsoleErrorsOnly);
}

// Counts the audio (and main-video) messages the socket delivers, per sender
// and path.
class CountingSession : public VRLUdpSocketDelegate {
public:
    explicit CountingSession(int serverRelays) : serverRelays_(serverRelays) {}
    void receivedUmsg(const VRLUdpMessage& msg) override {
        if (msg.type == VRLUdpMessageTypeVideoPFrame) {
            std::lock_guard<std::mutex> lk(mutex_);
            ++counts_[msg.from].videoPaths[msg.tid];
            return;
        }
        if (msg.type != VRLUdpMessageTypeAudio) return;
        std::lock_guard<std::mutex> lk(mutex_);
        auto& c = counts_[msg.from];
        ++(msg.tid < serverRelays_ ? c.relay : c.peer);
        ++c.paths[msg.tid];
    }
    void reachabilityChanged() override {}
    struct Counts {
        int relay = 0, peer = 0;        // audio, by kind of path
        std::map<int, int> paths;       // audio, by path index
        std::map<int, int> videoPaths;  // main video, by path index
    };
    Counts from(int64_t uid) const {
        std::lock_guard<std::mutex> lk(mutex_);
        const auto it = counts_.find(uid);
        return it == counts_.end() ? Counts{} : it->second;
    }

private:
    const int serverRelays_;
    mutable std::mutex mutex_;
    std::map<int64_t, Counts> counts_;
};

class Member {
public:
    explicit Member(const Args& a) : args_(a), start_(std::chrono::steady_clock::now()) {
        UdpRelayInfo::RelayList list;
        for (const auto& r : a.relays) list.push_back({r, ""});
        node_ = std::make_unique<relaytest::RelaySocketMember>(a.uid, a.session, list, false, a.ratio);
        node_->socket->setDelegate(session_);
        auto map = std::make_shared<VRLUdpSocket::ParticipantMap>();
        for (size_t i = 0; i < a.members.size(); ++i) (*map)[a.members[i]] = static_cast<int>(i);
        members_ = map;
        node_->socket->setActiveParticipants(map);
        node_->socket->startUdpSocket();
    }

    // Emits what changed since the last call, and streams when asked to.
    void watch() {
        if (streamEveryMs_ > 0 && std::chrono::steady_clock::now() >= nextAudio_) {
            // Stream messages leave in pairs (message 2k with 2k + 1), so a
            // pair is all audio or all video.
            if (withVideo_ && (streamSent_ / 2) % 2 == 1)
                sendStream(VRLUdpMessageTypeVideoPFrame);
            else
                sendAudio();
            nextAudio_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(streamEveryMs_);
        }
        if (!registered_) {
            bool all = true;
            for (int i = 0; i < static_cast<int>(args_.relays.size()); ++i) {
                const auto r = node_->record(i);
                all = all && r && r->registered;
            }
            if (all) {
                registered_ = true;
                emit({{"event", "registered"}, {"ms", elapsedMs()}});
            }
        }
        for (int64_t peer : args_.members) {
            if (peer == args_.uid) continue;
            const std::string addr = node_->socket->directPathAddressForTesting(peer);
            std::string& last = direct_[peer];
            if (addr == last) continue;
            if (addr.empty())
                emit({{"event", "relayed"}, {"peer", peer}, {"ms", elapsedMs()}});
            else
                emit({{"event", "direct"}, {"peer", peer}, {"address", addr}, {"ms", elapsedMs()}});
            last = addr;
        }
        for (int64_t peer : args_.members) {
            if (peer == args_.uid) continue;
            const auto r = node_->socket->peerRelayRatioForTesting(peer);
            const bool on = r > 0;
            bool& last = relayOn_[peer];  // off until announced
            if (on == last) continue;
            last = on;
            emit({{"event", "peer_relay"}, {"peer", peer}, {"on", on}, {"ratio", r}, {"ms", elapsedMs()}});
        }
    }

    void command(const std::string& line) {
        const auto cmd = nlohmann::json::parse(line, nullptr, false);
        if (!cmd.is_object()) return;
        const std::string name = cmd.value("cmd", "");
        if (name == "audio") {
            const int n = cmd.value("count", 1);
            for (int i = 0; i < n; ++i) sendAudio();
        } else if (name == "stream") {
            streamEveryMs_ = cmd.value("every_ms", 0);
            withVideo_ = cmd.value("video", false);
            nextAudio_ = std::chrono::steady_clock::now();
        } else if (name == "received") {
            const int64_t from = cmd.value("from", int64_t{0});
            const auto c = session_->from(from);
            nlohmann::json paths = nlohmann::json::object();
            for (const auto& [tid, n] : c.paths) paths[std::to_string(tid)] = n;
            nlohmann::json video = nlohmann::json::object();
            for (const auto& [tid, n] : c.videoPaths) video[std::to_string(tid)] = n;
            emit({{"event", "media"},
                  {"from", from},
                  {"relay", c.relay},
                  {"peer", c.peer},
                  {"paths", paths},
                  {"video_paths", video}});
        } else if (name == "request") {
            sendStreamRequest(cmd.value("main", std::vector<int64_t>{}));
        } else if (name == "participants") {
            node_->socket->setActiveParticipants(members_);
        } else if (name == "stats") {
            long long peerOut = 0;
            if (const auto t = std::dynamic_pointer_cast<OXNetworkWithP2pRelayMetrix>(node_->socket->traffic()))
                peerOut = t->p2pOutBytes.lastValue();
            nlohmann::json priorities = nlohmann::json::array();
            if (const auto w = node_->metrix->suggestedRelayPriority())
                for (int i = 0; i < node_->info->relayDetailCount(); ++i)
                    priorities.push_back((*w)[static_cast<size_t>(i)]);
            emit({{"event", "stats"}, {"sent", sent_}, {"peer_out", peerOut}, {"priorities", priorities}});
        }
    }

private:
    void sendAudio() {
        sendStream(VRLUdpMessageTypeAudio);
        ++sent_;
    }

    void sendStream(VRLUdpMessageType type) {
        const std::string payload(kAudioPayload, 'a');
        VRLUdpMessage m(type, args_.uid, args_.session, 0, shared_const_buffer(payload), shared_const_buffer::EMPTY());
        m.tseq = ++tseq_;
        node_->socket->sendUmsg(m);
        ++streamSent_;
    }

    // A stream request: entries of a 2-byte big-endian length, a key and the
    // value; key 1 lists the members whose main video this member wants as
    // 8-byte big-endian ids, key 2 (thumbnails) stays empty.
    void sendStreamRequest(const std::vector<int64_t>& main) {
        constexpr int kIdBytes = 8;
        constexpr char kKeyMain = 1, kKeyThumb = 2;
        std::string body;
        auto putLength = [&](size_t n) {
            body += static_cast<char>((n >> 8) & 0xFF);
            body += static_cast<char>(n & 0xFF);
        };
        putLength(main.size() * kIdBytes);
        body += kKeyMain;
        for (int64_t id : main)
            for (int i = kIdBytes - 1; i >= 0; --i)
                body += static_cast<char>((static_cast<uint64_t>(id) >> (8 * i)) & 0xFF);
        putLength(0);
        body += kKeyThumb;
        VRLUdpMessage m(VRLUdpMessageTypeStreamRequest, args_.uid, args_.session, 0, shared_const_buffer(body),
                        shared_const_buffer::EMPTY());
        node_->socket->sendUmsg(m);
    }

    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

    const Args args_;
    const std::chrono::steady_clock::time_point start_;
    std::shared_ptr<CountingSession> session_ =
        std::make_shared<CountingSession>(static_cast<int>(args_.relays.size()));
    std::unique_ptr<relaytest::RelaySocketMember> node_;
    bool registered_ = false;
    std::map<int64_t, std::string> direct_;
    uint16_t tseq_ = 0;
    long long sent_ = 0;        // audio messages
    long long streamSent_ = 0;  // every stream message
    bool withVideo_ = false;
    std::shared_ptr<VRLUdpSocket::ParticipantMap> members_;
    std::map<int64_t, bool> relayOn_;
    int streamEveryMs_ = 0;
    std::chrono::steady_clock::time_point nextAudio_;
};

}  // namespace

int main(int argc, char** argv) {
    Args args;
    try {
        if (!parseArgs(argc, argv, args)) throw std::invalid_argument("missing arguments");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usage: natlab_member --uid U --session S --relays a,b --members u,v (%s)\n", e.what());
        return 2;
    }
    separateOutput();
    std::ofstream log;
    std::mutex logMutex;
    if (!args.log.empty()) {
        log.open(args.log, std::ios::app);
        fnLogSetSinkForTesting([&](int, const std::string& text) {
            if (text.find("p2p") == std::string::npos) return;
            std::lock_guard<std::mutex> lk(logMutex);
            log << text << '\n';
            log.flush();
        });
    }
    {
        // The peer-relay role needs a machine that is not low-end; CI runners
        // may have fewer cores than it asks for.
        auto facts = vrltest::FakeDeviceFacts::notLowEnd();
        facts->cores = args.cores;
        vrltest::ScopedDeviceFacts machine(facts);
        Member member(args);
        std::fprintf(gOut, "READY {\"uid\":%lld}\n", static_cast<long long>(args.uid));
        std::fflush(gOut);
        std::string pending;
        for (;;) {
            member.watch();
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            char buf[kInputChunk];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                member.command(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    fnLogSetSinkForTesting({});
    return 0;
}
