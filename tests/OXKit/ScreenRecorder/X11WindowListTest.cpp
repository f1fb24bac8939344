#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "tests/OXKit/ScreenRecorder/X11ManagerWait.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kScreenW = 1024;
constexpr int kScreenH = 768;

// The windows a test client maps, listed front to back by title with their
// client ids, with and without a window manager that frames them.
void CheckListsTheClientsWindows(bool framed) {
    vrltest::ScopedX11Platform platform;
    WindowListSource::Set(nullptr);
    vrltest::XTestClient client;
    const long a1 = static_cast<long>(client.Window(50, 60, 200, 100, "ff0000", "alpha"));
    const long b = static_cast<long>(client.Window(300, 60, 200, 100, "00ff00", "beta"));
    const long a2 = static_cast<long>(client.Window(50, 300, 200, 100, "0000ff", "alpha"));

    // A manager adopts and restacks windows in its own time: the listing is
    // judged once it has settled (or as it stands when the wait gives up).
    std::vector<long> ids, listed;
    std::vector<Source> list;
    const std::vector<long> alphas{a2, a1};  // the later one is in front
    const std::vector<long> all{a2, b, a1};
    auto take = [&] {
        ids.clear();
        listed.clear();
        list = {Source{-7, "kept"}};
        const bool found = FindWindow("alpha", ids);
        const bool walked = GetWindowList(&list, true, true);
        for (size_t i = 1; i < list.size(); ++i) listed.push_back(list[i].id);
        return found && walked && ids == alphas && listed == all;
    };
    vrl::test::waitUntil(take);
    EXPECT_EQ(ids, alphas);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].id, -7) << "entries already in the list are kept";
    EXPECT_EQ(listed, all);

    EXPECT_EQ(GetWindowTitle(static_cast<uint32_t>(b)), "beta");
    EXPECT_TRUE(IsWindowOnScreen(static_cast<uint32_t>(b)));
    EXPECT_EQ(GetWindowLayer(static_cast<uint32_t>(b)), 0);
    EXPECT_TRUE(CheckWindow(static_cast<uint32_t>(b)));
    const DesktopRect bounds = GetWindowBounds(static_cast<uint32_t>(b));
    if (framed) {
        // The frame holds the client and its decoration.
        EXPECT_GE(bounds.width(), 200);
        EXPECT_GE(bounds.height(), 100);
    } else {
        EXPECT_EQ(bounds, DesktopRect::MakeXYWH(300, 60, 200, 100));
    }

    client.Do("destroy " + std::to_string(b));
    EXPECT_FALSE(IsWindowValid(static_cast<uint32_t>(b)));
    EXPECT_EQ(GetWindowLayer(static_cast<uint32_t>(b)), -1);
    EXPECT_FALSE(CheckWindow(static_cast<uint32_t>(b)));
    client.Stop();
    WindowListSource::Set(nullptr);
}

TEST(X11WindowList, ListsTheClientsWindowsWithoutAManager) {
    vrltest::TestXServer server(kScreenW, kScreenH);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    CheckListsTheClientsWindows(false);
}

TEST(X11WindowList, ListsTheClientsWindowsUnderAReparentingManager) {
    vrltest::TestXServer server(kScreenW, kScreenH);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ChildProcess wm;
    try {
        wm = vrltest::ChildProcess({"openbox", "--sm-disable"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "openbox is not available";
    }
    ASSERT_TRUE(vrltest::ManagerAnswers(std::chrono::seconds(20))) << "openbox did not start";
    CheckListsTheClientsWindows(true);
    wm.stop();
}

// Sets both title properties of another client's window, as any X client
// may.
void SetTitle(unsigned long window, const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
    XChangeProperty(d, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, bytes, static_cast<int>(title.size()));
    XSync(d, False);
    XCloseDisplay(d);
}

// The first raw control byte of a log line (its own closing newline
// aside), or -1.
int RawControlByte(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return c;
    return -1;
}

// Titles are chosen by other programs (a browser shows the web page's):
// every log line that carries one gets it escaped, so that a title can
// neither colour the log nor forge a line of its own.
TEST(X11WindowList, WindowTitlesReachTheLogEscaped) {
    vrltest::TestXServer server(kScreenW, kScreenH);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    WindowListSource::Set(nullptr);
    vrltest::XTestClient client;
    const unsigned long window = client.Window(50, 60, 200, 100, "ff0000", "plain");
    const std::string hostile = "A\x01\x07\x1b[31mRED\x1b[0m\tTAB\rCR\nFORGED LOG LINE";
    SetTitle(window, hostile);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return GetWindowTitle(static_cast<uint32_t>(window)) == hostile; }));
    const std::string missing = hostile + " (gone)";

    vrltest::LogCapture log;
    LogWindowDetailInfo("test", static_cast<uint32_t>(window));
    {
        ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kSnapshots);
        EXPECT_TRUE(session.setWindowTitle(hostile));
        EXPECT_TRUE(session.createCaptureSession(nullptr));
        EXPECT_FALSE(session.setWindowTitle(missing));
    }
    ScreenSource source;
    EXPECT_FALSE(source.InitializeFromWindow(missing));

    size_t titled = 0;
    for (const auto& record : log.records()) {
        if (record.text.find("RED") == std::string::npos) continue;
        ++titled;
        EXPECT_EQ(RawControlByte(record.text), -1) << record.text;
        EXPECT_NE(record.text.find("\\x1b[31mRED\\x1b[0m\\tTAB\\rCR\\nFORGED"), std::string::npos) << record.text;
    }
    // The window's details, the session's source, the capture made for the
    // window, and the two titles that were not found.
    EXPECT_GE(titled, 5u);
    client.Stop();
    WindowListSource::Set(nullptr);
}

}  // namespace
