/*
 * Lets a test play the login server and see what the login code reports. The fake stores each
 * request with its reply callback; the test waits for it, then answers or drops it by its index in
 * order of arrival. loginAnswer() builds a matching reply, with the key encrypted for that very
 * request. The delegate and the completion probe record events and codes. All three guard their
 * records with a mutex and signal a condition variable on each new entry, because callbacks may
 * come from other threads.
 */
#include "tests/VRLSdwan/Login/LoginTestSupport.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sstream>
#include <stdexcept>

#include "VRLSdwan/Utils/VRLDispatch.h"

namespace logintest {

std::vector<uint8_t> sampleKey() {
    std::vector<uint8_t> k(32);
    // Steps of 7 keep all 32 bytes different, so a shifted or swapped byte shows: A0, A7, AE and
    // so on, wrapping past FF at i = 14 to 02.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i * 7);
    return k;
}

// Encrypts with AES-256 in ECB mode under the SHA-256 of the passphrase, whose 32 bytes are just
// the key size needed, and returns lower-case hex.
std::string encryptIkey(const std::vector<uint8_t>& key, const std::string& passphrase) {
    unsigned char aesKey[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), aesKey);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(key.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, aesKey, nullptr);
    // Without padding, 32 bytes in give 32 bytes out, or 64 hex digits. The input must therefore
    // be a multiple of 16 bytes long.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < n + m; ++i) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 0xF]);
    }
    return hex;
}

// Entries are appended and not removed later, so an index stays valid for the whole test.
void FakeLoginRequests::add(SentRequest r) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        sent_.push_back(std::move(r));
    }
    cv_.notify_all();
}

void FakeLoginRequests::loginDirect(const std::string& rid, uint64_t ctimestamp, const std::string& accountId,
                                    Reply reply) {
    SentRequest r;
    r.kind = "loginDirect";
    r.rid = rid;
    r.ctimestamp = ctimestamp;
    r.accountId = accountId;
    r.reply = std::move(reply);
    add(std::move(r));
}

void FakeLoginRequests::loginWithUid(int64_t uid, const std::string& rid, const std::string& secret,
                                     uint64_t ctimestamp, Reply reply) {
    SentRequest r;
    r.kind = "loginWithUid";
    r.uid = uid;
    r.rid = rid;
    r.secret = secret;
    r.ctimestamp = ctimestamp;
    r.reply = std::move(reply);
    add(std::move(r));
}

void FakeLoginRequests::robotLogin(const std::string& accountId, const std::string& rid, uint64_t ctimestamp,
                                   Reply reply) {
    SentRequest r;
    r.kind = "robotLogin";
    r.accountId = accountId;
    r.rid = rid;
    r.ctimestamp = ctimestamp;
    r.reply = std::move(reply);
    add(std::move(r));
}

void FakeLoginRequests::refreshToken(const VRLAccount& account, Reply reply) {
    SentRequest r;
    r.kind = "refreshToken";
    r.account = account;
    r.reply = std::move(reply);
    add(std::move(r));
}

void FakeLoginRequests::logout(const VRLAccount& account, Reply reply) {
    SentRequest r;
    r.kind = "logout";
    r.account = account;
    r.reply = std::move(reply);
    add(std::move(r));
}

size_t FakeLoginRequests::count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return sent_.size();
}

SentRequest FakeLoginRequests::request(size_t i) const {
    std::lock_guard<std::mutex> lk(mutex_);
    if (i >= sent_.size()) throw std::out_of_range("no such request");
    SentRequest r = sent_[i];
    // The copy carries the data only; the callback stays in the list for answer() or drop().
    r.reply = nullptr;
    return r;
}

// n counts all requests since the start, answered or not. Returns false on timeout.
bool FakeLoginRequests::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
}

void FakeLoginRequests::answer(size_t i, int status, const Json& response, int error) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // The callback is moved out under the lock but run without it, because it may send a
        // further request, and add() locks the same mutex.
        reply = std::move(sent_.at(i).reply);
        // A moved-from callable need not be empty, so it is cleared for the check below to catch a
        // second answer.
        sent_.at(i).reply = nullptr;
    }
    if (!reply) throw std::logic_error("request already answered");
    auto payload = std::make_shared<const Json>(response);
    // Runs the callback on a thread of its own, as a network reply might. The join makes answer()
    // return only after the callback has, which also keeps the captured references valid.
    std::thread worker([&] { reply(status, payload, error); });
    worker.join();
}

void FakeLoginRequests::drop(size_t i) {
    // Declared outside the locked block, so the callback is destroyed uncalled after the mutex is
    // released, in case its captures lead back here.
    Reply reply;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        reply = std::move(sent_.at(i).reply);
        sent_.at(i).reply = nullptr;
    }
}

void FakeLoginRequests::dropAll() {
    std::vector<Reply> replies;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto& r : sent_) replies.push_back(std::move(r.reply));
    }
}

Json FakeLoginRequests::loginAnswer(const SentRequest& req, int64_t uid, const std::string& token, int64_t expireSec,
                                    int64_t stimestamp) {
    Json j;
    j["uid"] = uid;
    // The passphrase is the rid followed by the decimal timestamp: "9001" and 1700 give
    // "90011700". An answer made for another request thus does not decrypt to the same key.
    j["ikey"] = encryptIkey(sampleKey(), req.rid + std::to_string(req.ctimestamp));
    j["atoken"] = token;
    j["activated"] = 1;
    j["expire"] = expireSec;
    j["stimestamp"] = stimestamp;
    return j;
}

void RecordingDelegate::add(Event e) {
    auto& d = VRLDispatch::sharedInst();
    // Found out on the delivering thread itself, and mainQ() is asked for only once the dispatcher
    // has threads.
    e.onMainQ = d.threadCount() > 0 && d.mainQ().running_in_this_thread();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

void RecordingDelegate::onKick(const VRLKickInfo& info) {
    Event e;
    e.kind = "kick";
    e.value = info.reason;
    e.kick = info;
    add(std::move(e));
}

void RecordingDelegate::onLogin(VRLLoginStep step) { add(Event{"login", static_cast<int>(step), {}, false}); }
void RecordingDelegate::onLoginFailed(int code) { add(Event{"failed", code, {}, false}); }
void RecordingDelegate::onLogout() { add(Event{"logout", 0, {}, false}); }

std::vector<Event> RecordingDelegate::events() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return events_;
}

bool RecordingDelegate::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
}

std::string RecordingDelegate::summary() const {
    std::ostringstream out;
    // events() returns a copy, so the lock is not held while the text is built. A result looks
    // like "login:1 login:2 logout".
    for (const auto& e : events()) {
        if (out.tellp() > 0) out << ' ';
        out << e.kind;
        if (e.kind != "logout") out << ':' << e.value;
    }
    return out.str();
}

std::function<void(int)> CompletionProbe::completion() {
    // The callback holds its own copy of the state pointer and not this, so it does not touch the
    // probe object.
    auto st = state_;
    return [st](int code) {
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            // Counted rather than flagged, so a test can tell a completion that ran twice; the
            // code kept is the latest.
            ++st->calls;
            st->code = code;
            st->onSharedQ = VRLDispatch::sharedInst().SharedQ.running_in_this_thread();
        }
        st->cv.notify_all();
    };
}

bool CompletionProbe::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(state_->mutex);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->calls > 0; });
}

int CompletionProbe::code() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->code;
}

bool CompletionProbe::onSharedQ() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->onSharedQ;
}

int CompletionProbe::calls() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->calls;
}

}  // namespace logintest
