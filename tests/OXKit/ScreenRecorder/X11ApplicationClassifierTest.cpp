// The process-wide application classifier over real X servers: its
// connection follows the display the process names and is opened again
// after its server goes away, instead of asking a dead or foreign server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"
#include "tests/support/TestXServer.h"

// Xlib's macros (None, Bool, Status) would clash with the test framework's
// names; it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Shows an application on the server $DISPLAY names: a mapped window of
// class `identifier` owned by `pid`, made the active one. The window
// outlives the connection that made it, so no client of the test is left
// on a server the test kills.
bool ShowFrontApplication(const std::string& identifier, int pid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    const Window w = XCreateSimpleWindow(d, root, 0, 0, 64, 64, 0, 0, 0);
    std::vector<char> name(identifier.begin(), identifier.end());
    name.push_back('\0');
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(d, w, &hint);
    const long owner = pid;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&owner), 1);
    XMapRaised(d, w);
    const long active = static_cast<long>(w);
    XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&active), 1);
    XSetCloseDownMode(d, RetainPermanent);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

class X11ApplicationClassifier : public testing::Test {
protected:
    X11ApplicationClassifier() {
        classifier_->SetSourceForTesting(nullptr);
        classifier_->SetDocumentApplicationNamesForTesting({"first.document", "third.document"});
    }
    ~X11ApplicationClassifier() override {
        classifier_->SetSourceForTesting(nullptr);
        classifier_->SetDocumentApplicationNamesForTesting(ApplicationClassifier::DefaultDocumentApplicationNames());
    }
    ApplicationClassifier* classifier_ = ApplicationClassifier::Instance();
};

}  // namespace

TEST_F(X11ApplicationClassifier, FollowsTheNamedServerAndReconnectsAfterItsLoss) {
    auto first = std::make_unique<vrltest::TestXServer>(320, 240);
    if (!first->started()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(ShowFrontApplication("first.document", 71001));
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kDocument);
    EXPECT_TRUE(classifier_->HasDocumentApplicationOnScreen());

    // A second server while the first still runs: $DISPLAY names it now.
    auto second = std::make_unique<vrltest::TestXServer>(320, 240);
    ASSERT_TRUE(second->started());
    ASSERT_TRUE(ShowFrontApplication("second.plain", 72002));
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kOther)
        << "the first server's front application answered for the second";
    EXPECT_FALSE(classifier_->HasDocumentApplicationOnScreen());
    ASSERT_TRUE(classifier_->AnalyseRunningApplications());

    // The second server goes away while it is still the named one: nothing
    // to ask, and no answer from the dead connection.
    const std::string lost = second->display();
    second->kill();
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kOther);
    EXPECT_FALSE(classifier_->HasDocumentApplicationOnScreen());
    EXPECT_FALSE(classifier_->AnalyseRunningApplications());

    // A server that takes the lost one's place (Xvfb picks the lowest free
    // number, usually the same) is asked as soon as the reopen interval
    // allows.
    second.reset();  // $DISPLAY names the first server again
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kDocument);
    auto third = std::make_unique<vrltest::TestXServer>(320, 240);
    ASSERT_TRUE(third->started());
    RecordProperty("third_display_reuses_the_lost_number", third->display() == lost ? "yes" : "no");
    ASSERT_TRUE(ShowFrontApplication("third.document", 73003));
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kDocument);
    EXPECT_TRUE(classifier_->HasDocumentApplicationOnScreen());

    // Back to the first server after the third is gone.
    third.reset();
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kDocument);
    first->kill();
    EXPECT_EQ(classifier_->GetCurrentApplicationType(), ApplicationClassifier::kOther);
}
