/*
 * Checks how a running program is judged to be a document application, from its identifier and
 * from what is in front on screen. Each case scripts a fake application source, feeds it to the
 * shared classifier and compares the verdict. Running applications are analysed first, so that
 * later questions by process id can be answered from what was recorded. The last case follows a
 * hostile application name into the log.
 */
#include <gtest/gtest.h>

#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"
#include "tests/support/LogCapture.h"

namespace {

class ScriptedApps : public ApplicationSource {
public:
    std::vector<App> running;
    App front;
    int topmost = 0;
    int self = 4242;
    bool RunningApplications(std::vector<App>* apps) override {
        *apps = running;
        // An empty list counts as a failed query, so a case must fill running before it expects
        // the analysis to succeed.
        return !running.empty();
    }
    int FrontmostPid() override { return front.pid; }
    bool FrontmostApp(App* app) override {
        *app = front;
        return front.pid > 0;
    }
    int TopmostWindowPid() override { return topmost; }
    int SelfPid() override { return self; }
};

// The classifier is process-wide: each case installs its own table and
// scripted applications, and restores the default table.
class ApplicationClassifierTest : public testing::Test {
protected:
    ApplicationClassifierTest() {
        auto apps = std::make_unique<ScriptedApps>();
        // The raw pointer is taken before the move, because the classifier owns the source
        // afterwards. It must not be used once the destructor has replaced that source.
        apps_ = apps.get();
        classifier_->SetSourceForTesting(std::move(apps));
        classifier_->SetDocumentApplicationNamesForTesting(ApplicationClassifier::DefaultDocumentApplicationNames());
    }
    ~ApplicationClassifierTest() override {
        classifier_->SetSourceForTesting(nullptr);
        classifier_->SetDocumentApplicationNamesForTesting(ApplicationClassifier::DefaultDocumentApplicationNames());
    }
    ApplicationClassifier* classifier_ = ApplicationClassifier::Instance();
    ScriptedApps* apps_ = nullptr;
};

}  // namespace

TEST_F(ApplicationClassifierTest, IdentifierTable) {
    struct Case {
        const char* identifier;
        bool document;
    } cases[] = {
        {"com.microsoft.Word", true}, {"com.microsoft", true},        {"Excel", true},
        {"com.microsoft.Words", false}, {"com.microsoft.word", false}, {"", false},
        {"org.example.Editor", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        ApplicationClassifier::ApplicationType type = ApplicationClassifier::kOther;
        EXPECT_EQ(classifier_->AnalyseApplication(1, c.identifier, type), c.document);
        EXPECT_EQ(type, c.document ? ApplicationClassifier::kDocument : ApplicationClassifier::kOther);
    }
    // A table of this platform's own applications.
    classifier_->SetDocumentApplicationNamesForTesting({"libreoffice-writer", "", "libreoffice-calc"});
    // Installing a table replaces the old one, so the Word identifier that matched above is now
    // refused.
    ApplicationClassifier::ApplicationType type = ApplicationClassifier::kOther;
    EXPECT_TRUE(classifier_->AnalyseApplication(1, "libreoffice-calc", type));
    type = ApplicationClassifier::kOther;
    EXPECT_FALSE(classifier_->AnalyseApplication(1, "com.microsoft.Word", type));

    // Null and empty entries are skipped, and the count bounds the search: with 2 the scan ends
    // before "abc", so "b" is not found.
    const char* entries[] = {nullptr, "", "abc"};
    EXPECT_TRUE(ApplicationClassifier::Find("b", entries, 3));
    EXPECT_FALSE(ApplicationClassifier::Find("b", entries, 2));
    EXPECT_FALSE(ApplicationClassifier::Find("", entries, 3));
    EXPECT_FALSE(ApplicationClassifier::Find("b", entries, 0));
    EXPECT_FALSE(ApplicationClassifier::Find("b", nullptr, 3));
}

TEST_F(ApplicationClassifierTest, FrontAndTopmostApplications) {
    apps_->running = {{101, "com.microsoft.Word"}, {102, "org.example.Viewer"}, {103, ""}};
    ASSERT_TRUE(classifier_->AnalyseRunningApplications());
    struct Case {
        const char* what;
        ApplicationSource::App front;
        int topmost;
        bool document;
    } cases[] = {
        {"document in front", {101, "com.microsoft.Word"}, 0, true},
        {"other in front", {102, "org.example.Viewer"}, 0, false},
        {"unrecorded front classified now", {201, "com.microsoft.Excel"}, 0, true},
        {"no identifier", {103, ""}, 0, false},
        {"this process in front, document on top", {4242, "kit"}, 101, true},
        {"this process in front, unrecorded on top", {4242, "kit"}, 999, false},
        {"this process in front, nothing on top", {4242, "kit"}, 0, false},
        {"nothing in front", {0, ""}, 0, false},
    };
    // When the front process is the classifier's own (4242), the topmost window's process decides.
    // That gives only a number: 101 was recorded as a document application, while 999 has no
    // record and no identifier to classify.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        apps_->front = c.front;
        apps_->topmost = c.topmost;
        EXPECT_EQ(classifier_->HasDocumentApplicationOnScreen(), c.document);
    }
}

// Application names come from other programs: the statistics line carries
// them escaped, so that one cannot forge a log line of its own.
TEST_F(ApplicationClassifierTest, ApplicationNamesReachTheLogEscaped) {
    apps_->running = {{301, "evil\x1b[31m\nFORGED LOG LINE"}};
    ASSERT_TRUE(classifier_->AnalyseRunningApplications());
    vrltest::LogCapture log;
    classifier_->Dump();
    // The doubled backslashes expect the visible characters \x1b and \n in the text, in place of
    // the raw escape and newline bytes.
    EXPECT_EQ(log.count("name: evil\\x1b[31m\\nFORGED LOG LINE"), 1u);
    for (const auto& record : log.records())
        EXPECT_EQ(record.text.find_first_of("\x1b\n"), std::string::npos) << record.text;
}
