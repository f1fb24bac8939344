// The frame-data report: per-call documents of the senders' frame logs,
// posted at the end of each call and kept until the service accepts them.

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using nlohmann::json;

namespace {

// Builds JSON documents of frame-log entries, one per nonzero session id, and hands them to the
// HTTP API as a single array. Entries and posts both arrive through post(). A post copies the
// documents under frameLock_ and remembers their serials and entry counts; a reply of 200 queues
// the removal of that many entries, and another status leaves the documents for the next post.
// Appending at the back and removing from the front is what makes those counts usable.
constexpr int kAccepted = 200;

size_t entriesOf(const json& doc, const char* kind) {
    const auto it = doc.find(kind);
    return (it != doc.end() && it->is_array()) ? it->size() : 0;
}

// Drops the first `n` entries of one kind; the key goes with its last entry.
void dropEntries(json& doc, const char* kind, size_t n) {
    const auto it = doc.find(kind);
    if (it == doc.end() || !it->is_array() || n == 0) return;
    auto& a = *it;
    // The min() keeps the range inside the array when fewer than n entries remain.
    a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(n, a.size())));
    if (a.empty()) doc.erase(kind);
}

}  // namespace

void VRLCallQuality::reportAudioSeqs(int64_t uid, const std::string& log) {
    post([uid, log](VRLCallQuality& self) { self.addFrameEntry(true, uid, log); });
}

void VRLCallQuality::reportVideoSeqs(int64_t uid, const std::string& log) {
    post([uid, log](VRLCallQuality& self) { self.addFrameEntry(false, uid, log); });
}

void VRLCallQuality::reportFrameDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account) {
    post([api = std::move(api), account](VRLCallQuality& self) { self.postFrameData(api, account); });
}

void VRLCallQuality::clearFrameData() {
    post([](VRLCallQuality& self) {
        vrl::LockGuard lk(self.frameLock_);
        self.frameDocs_.clear();
    });
}

void VRLCallQuality::addFrameEntry(bool audio, int64_t uid, const std::string& log) {
    const char* kind = audio ? "audio" : "video";
    // The log ends at its first NUL; without one, find() gives npos and substr() keeps it whole.
    json entry = {{"uid", std::to_string(uid)}, {"log", log.substr(0, log.find('\0'))}};
    int64_t sid = 0;
    std::string uuid;
    int64_t reportTime = 0;
    {
        // Copied out in its own scope, so figuresLock_ is released before frameLock_ is taken.
        vrl::LockGuard lk(figuresLock_);
        sid = frameSessionId_;
        uuid = description_.uuid;
        reportTime = reportTime_;
    }
    vrl::LockGuard lk(frameLock_);
    // Session id 0 matches no document, so such an entry opens a new one even when another with id
    // 0 exists.
    if (sid != 0) {
        for (auto& f : frameDocs_) {
            const auto it = f.doc.find("session_id");
            if (it == f.doc.end() || *it != sid) continue;
            // operator[] adds a null value when this kind is absent, for instance after
            // dropEntries() removed the key; the next line turns it into an array.
            auto& list = f.doc[kind];
            if (!list.is_array()) list = json::array();
            list.push_back(std::move(entry));
            return;
        }
    }
    FrameDocument f;
    f.serial = nextFrameDocSerial_++;
    f.doc = {{"uuid", uuid},
             {"session_id", sid},
             {"report_time", static_cast<uint64_t>(reportTime)},
             {kind, json::array({std::move(entry)})}};
    frameDocs_.push_back(std::move(f));
    size_t maxDocs = 0;
    {
        vrl::LockGuard lk(pendingLock_);
        // At least 1, so the document just added survives the trim. With a limit of 3, a fourth
        // document pushes out the oldest. pendingLock_ is taken while frameLock_ is held, so
        // taking them in the opposite order elsewhere could deadlock.
        maxDocs = std::max<size_t>(limits_.maxFrameDocuments, 1);
    }
    while (frameDocs_.size() > maxDocs) {
        VRL_LOGW("frame data of an earlier call dropped: %zu documents unsent", frameDocs_.size());
        frameDocs_.pop_front();
    }
}

void VRLCallQuality::postFrameData(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account) {
    if (!api) return;
    json body = json::array();
    auto sent = std::make_shared<SentFrameData>();
    {
        vrl::LockGuard lk(frameLock_);
        if (frameDocs_.empty()) return;
        for (const auto& f : frameDocs_) {
            body.push_back(f.doc);
            sent->push_back({f.serial, entriesOf(f.doc, "audio"), entriesOf(f.doc, "video")});
        }
    }
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    // The replace handler substitutes invalid UTF-8 in a log; the default strict handler would
    // throw. The callback holds a weak pointer, so a pending request doesn't keep this object
    // alive.
    api->postFrameData(account, body.dump(-1, ' ', false, json::error_handler_t::replace),
                       [weak, sent](std::shared_ptr<json>, int status, HttpResult, int) {
                           if (status != kAccepted) return;
                           if (auto self = weak.lock()) {
                               self->post([sent](VRLCallQuality& s) { s.clearSentFrameData(sent); });
                           }
                       });
}

// Only what the accepted post carried goes: entries and documents added
// after the post was made wait for the next one.
void VRLCallQuality::clearSentFrameData(const std::shared_ptr<SentFrameData>& sent) {
    vrl::LockGuard lk(frameLock_);
    for (const auto& s : *sent) {
        for (auto it = frameDocs_.begin(); it != frameDocs_.end(); ++it) {
            // Matched by serial, not session id: after clearFrameData() a new document may carry
            // the same session id, and an older reply must not trim it. A serial no longer present
            // is skipped.
            if (it->serial != s.serial) continue;
            dropEntries(it->doc, "audio", s.audio);
            dropEntries(it->doc, "video", s.video);
            // erase() invalidates the iterator, so the break below must follow before the loop
            // advances it.
            if (entriesOf(it->doc, "audio") == 0 && entriesOf(it->doc, "video") == 0) frameDocs_.erase(it);
            break;
        }
    }
}

std::vector<json> VRLCallQuality::frameDataDocumentsForTesting() const {
    vrl::LockGuard lk(frameLock_);
    std::vector<json> out;
    for (const auto& f : frameDocs_) out.push_back(f.doc);
    return out;
}
