#pragma once
// Knows which running applications are document applications, so that
// window exclusion can recompose the whole display while one is in front.
// An application is named by its identifier (on X11 the class of its
// windows, WM_CLASS); a document application is one whose identifier is a
// substring of an entry of the document table. The table is a setting of
// its own: SetDocumentApplicationNamesForTesting replaces it.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VRLSdwan/Utils/ThreadAnnotations.h"
#include "VRLSdwan/Utils/VRLMutex.h"

// Where the classifier learns about applications; the X11 one by default,
// a scripted one in tests.
class ApplicationSource {
public:
    struct App {
        int pid = 0;
        std::string identifier;
    };
    virtual ~ApplicationSource() = default;
    // Applications with a pid and an identifier; false when none are known.
    virtual bool RunningApplications(std::vector<App>* apps) = 0;
    // The pid of the application in front; 0 when unknown.
    virtual int FrontmostPid() = 0;
    virtual bool FrontmostApp(App* app) = 0;
    // The owner of the topmost window on screen; 0 when unknown.
    virtual int TopmostWindowPid() = 0;
    virtual int SelfPid() = 0;
};

// The X11 source; defined by the Linux layer. Null without an X server. It
// asks the server $DISPLAY names at each question, connecting again when that
// name changes or the server it was on went away.
std::unique_ptr<ApplicationSource> CreateX11ApplicationSource();

class ApplicationClassifier {
public:
    enum ApplicationType { kOther = 0, kDocument = 1 };

    static ApplicationClassifier* Instance();
    // The document table in use when nothing else is set.
    static const std::vector<std::string>& DefaultDocumentApplicationNames();

    // Replaces the document table; entries recorded so far keep their type
    // until the running applications are analysed again.
    void SetDocumentApplicationNamesForTesting(std::vector<std::string> names);
    // Null: back to the X11 source.
    void SetSourceForTesting(std::unique_ptr<ApplicationSource> source);

    bool AnalyseRunningApplications();
    bool AnalyseApplication(int pid, const std::string& identifier, ApplicationType& type) const;
    ApplicationType GetCurrentApplicationType();
    bool HasDocumentApplicationOnScreen();
    void Dump() const;
    // True when `text` is non-empty and a substring of one of the first
    // `count` non-empty entries.
    static bool Find(const std::string& text, const char* const* entries, int count);

    ApplicationClassifier(const ApplicationClassifier&) = delete;
    ApplicationClassifier& operator=(const ApplicationClassifier&) = delete;

private:
    ApplicationClassifier();
    ApplicationSource* source() VRL_REQUIRES(source_mutex_);
    void Record(int pid, const std::string& identifier, ApplicationType type);

    mutable vrl::Mutex mutex_;
    std::unordered_map<int, std::string> names_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<int, ApplicationType> types_ VRL_GUARDED_BY(mutex_);
    std::vector<std::string> document_names_ VRL_GUARDED_BY(mutex_);

    // Queries of the window system run under their own lock, never under
    // the map lock.
    vrl::Mutex source_mutex_;
    std::unique_ptr<ApplicationSource> source_ VRL_GUARDED_BY(source_mutex_);
};
