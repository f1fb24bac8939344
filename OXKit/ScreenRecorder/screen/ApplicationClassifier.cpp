/*
 * Remembers for each pid whether it belongs to a document application and answers from that record
 * what is in front. Identifiers come from an ApplicationSource, AnalyseApplication matches them
 * against the table, and Record stores the outcome. source_mutex_ covers the window-system queries
 * and mutex_ the maps and the table; no method here holds both at once.
 */
#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"

#include <cstring>
#include <sstream>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

// C++ runs the initialiser of a local static once, so threads arriving together wait until the
// first analysis is over. Its result is ignored: if it fails, pids are classified as they come to
// the front.
ApplicationClassifier* ApplicationClassifier::Instance() {
    static ApplicationClassifier* instance = [] {
        auto* c = new ApplicationClassifier();  // lives until the process ends
        c->AnalyseRunningApplications();
        return c;
    }();
    return instance;
}

const std::vector<std::string>& ApplicationClassifier::DefaultDocumentApplicationNames() {
    static const std::vector<std::string> names{"com.microsoft.Excel", "com.microsoft.Word"};
    return names;
}

ApplicationClassifier::ApplicationClassifier() : document_names_(DefaultDocumentApplicationNames()) {}

void ApplicationClassifier::SetDocumentApplicationNamesForTesting(std::vector<std::string> names) {
    vrl::LockGuard lock(mutex_);
    document_names_ = std::move(names);
}

void ApplicationClassifier::SetSourceForTesting(std::unique_ptr<ApplicationSource> source) {
    vrl::LockGuard lock(source_mutex_);
    source_ = std::move(source);
}

// Runs on first use and again after a null source was set. If creation gives null, the next call
// tries again, so callers check the result.
ApplicationSource* ApplicationClassifier::source() {
    if (!source_) source_ = CreateX11ApplicationSource();
    return source_.get();
}

// The entry is searched for the text, not the reverse: "Excel" matches the entry
// "com.microsoft.Excel", while "com.microsoft.Excel.Helper" does not. Case matters.
bool ApplicationClassifier::Find(const std::string& text, const char* const* entries, int count) {
    // strstr finds an empty string in every entry, so an empty identifier must be turned away
    // first.
    if (text.empty() || !entries || count <= 0) return false;
    for (int i = 0; i < count; ++i)
        if (entries[i] && entries[i][0] != '\0' && std::strstr(entries[i], text.c_str())) return true;
    return false;
}

// Writes `type` only on a match, so callers set it to kOther beforehand.
bool ApplicationClassifier::AnalyseApplication(int, const std::string& identifier, ApplicationType& type) const {
    std::vector<std::string> table;
    {
        vrl::LockGuard lock(mutex_);
        // A copy lets the matching run without the lock, and the pointers in `entries` stay valid
        // if the table is replaced meanwhile.
        table = document_names_;
    }
    std::vector<const char*> entries;
    for (const auto& name : table) entries.push_back(name.c_str());
    if (!Find(identifier, entries.data(), static_cast<int>(entries.size()))) return false;
    type = kDocument;
    return true;
}

void ApplicationClassifier::Record(int pid, const std::string& identifier, ApplicationType type) {
    vrl::LockGuard lock(mutex_);
    names_[pid] = identifier;
    types_[pid] = type;
}

bool ApplicationClassifier::AnalyseRunningApplications() {
    const int64_t start = vrl::KitClock::steadyMs();
    std::vector<ApplicationSource::App> apps;
    {
        vrl::LockGuard lock(source_mutex_);
        ApplicationSource* s = source();
        if (!s || !s->RunningApplications(&apps)) return false;
    }
    for (const auto& app : apps) {
        // Pid 0 stands for "unknown" and must not become a key in the maps.
        if (app.pid == 0 || app.identifier.empty()) continue;
        ApplicationType type = kOther;
        AnalyseApplication(app.pid, app.identifier, type);
        Record(app.pid, app.identifier, type);
    }
    VRL_LOGI("this: %p, duration: %lld", static_cast<void*>(this),
             static_cast<long long>(vrl::KitClock::steadyMs() - start));
    return true;
}

ApplicationClassifier::ApplicationType ApplicationClassifier::GetCurrentApplicationType() {
    int pid = 0;
    {
        vrl::LockGuard lock(source_mutex_);
        ApplicationSource* s = source();
        pid = s ? s->FrontmostPid() : 0;
    }
    if (pid < 1) return kOther;
    {
        vrl::LockGuard lock(mutex_);
        auto it = types_.find(pid);
        if (it != types_.end()) return it->second;
    }
    // The pid has no record yet. The second query may find another application in front than the
    // first did, so the answer is recorded under app.pid, not pid.
    ApplicationSource::App app;
    {
        vrl::LockGuard lock(source_mutex_);
        ApplicationSource* s = source();
        if (!s || !s->FrontmostApp(&app) || app.pid < 1) return kOther;
    }
    ApplicationType type = kOther;
    AnalyseApplication(app.pid, app.identifier, type);
    Record(app.pid, app.identifier, type);
    return type;
}

bool ApplicationClassifier::HasDocumentApplicationOnScreen() {
    int front = 0, self = 0, top = 0;
    {
        vrl::LockGuard lock(source_mutex_);
        ApplicationSource* s = source();
        if (!s) return false;
        front = s->FrontmostPid();
        self = s->SelfPid();
        // With this process itself in front, the owner of the topmost window is judged instead.
        if (front == self) top = s->TopmostWindowPid();
    }
    if (front != self) return GetCurrentApplicationType() == kDocument;
    vrl::LockGuard lock(mutex_);
    auto it = types_.find(top);
    // Only the record is consulted here: an unknown owner (0) or one not yet recorded gives false.
    return top != 0 && it != types_.end() && it->second == kDocument;
}

void ApplicationClassifier::Dump() const {
    vrl::LockGuard lock(mutex_);
    std::map<int, ApplicationType> ordered(types_.begin(), types_.end());
    std::ostringstream text;
    for (const auto& e : ordered) {
        auto name = names_.find(e.first);
        text << "(pid: " << e.first
             << ", name: " << VRLLogText::escape(name != names_.end() ? name->second : std::string())
             << ", type: " << static_cast<int>(e.second) << "), ";
    }
    VRL_LOGI("[StatInfo] - this: %p, count: %d, %s", static_cast<const void*>(this), static_cast<int>(types_.size()),
             text.str().c_str());
}
