// Connections to a private Xvfb kept by the process-wide rules: connections
// opened, set up and closed on several threads at once, a server that goes
// away while one thread holds the connection and another closes it, a
// stopped or silent server while another server is used, servers that end
// or reset with their last client, limit or authorise their clients, or
// take connections slowly, and the application's own Xlib handlers beside
// the kit's.

#include <gtest/gtest.h>

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/platform/linux/XConnection.h"
#include "VRLSdwan/platform/linux/XScreen.h"
#include "VRLSdwan/platform/linux/XServerAnswer.h"
#include "VRLSdwan/platform/linux/XServerCheck.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"
#include "VRLSdwan/platform/linux/XSilentDisplays.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"
#include "tests/support/TestXServer.h"
#include "tests/support/TestXStoppingRelay.h"

// Xlib's default error handler, which ends the process.
extern "C" int _XDefaultError(Display* display, XErrorEvent* event);

namespace {

using vrl::platform::XConnection;

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;
// Enough rounds for the unguarded set-up and close to meet on every run.
constexpr int kRounds = 100;
// A bound on a wait that is otherwise for ever.
constexpr std::chrono::seconds kBound{30};
// More than a close waits for a silent server.
constexpr std::chrono::seconds kPastCloseWait{1};

// Bytes this end of a local socket sent that the peer has not read yet.
int unreadBySocketsPeer(int socket) {
    int unread = 0;
    if (ioctl(socket, SIOCOUTQ, &unread) != 0) return -1;
    return unread;
}

// Sets MIT-SHM up on a connection of its own to `display`, a relay that
// stops answering at that set-up: the connection is cut there.
void setUpShmOn(const std::string& display) {
    const auto c = XConnection::open(display);
    ASSERT_TRUE(c);
    const XConnection::Setup setup(c->display());
    int major = 0, minor = 0;
    Bool pixmaps = False;
    EXPECT_FALSE(XShmQueryVersion(c->display(), &major, &minor, &pixmaps));
}

// The screen-size query (its own short connection) on some threads while
// others set RandR up on connections of their own and close them, as the
// display watch and the capture connections do. libXext's process-wide
// table of the Generic Event extension, freed by the last close and made
// again by the next set-up, was written after it was freed: the heap broke
// within a few rounds.
TEST(XConnection, ConnectionsSetUpAndClosedOnSeveralThreadsAtOnceLeaveTheHeapWhole) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    std::atomic<int> wrongSizes{0};
    std::atomic<int> refused{0};
    const auto askSize = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto size = vrl::platform::mainScreenSize();
            if (!size || size->width != kScreenW || size->height != kScreenH) ++wrongSizes;
        }
    };
    const auto setUpRandr = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto connection = XConnection::open(x.display());
            if (!connection) {
                ++refused;
                continue;
            }
            const XConnection::Setup setup(connection->display());
            int eventBase = 0, errorBase = 0;
            if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase)) ++refused;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(askSize);
    threads.emplace_back(askSize);
    threads.emplace_back(setUpRandr);
    threads.emplace_back(setUpRandr);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongSizes.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

// Xlib leaves a lost connection locked for every thread but the one that
// met the loss: another thread's call, and its close, waited for ever while
// that thread lived. Each now returns at once, and the loss is told.
TEST(XConnection, ALostConnectionAnswersEveryThreadAndClosesFromAnother) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    auto connection = XConnection::open(x.display());
    ASSERT_TRUE(connection);
    Display* const d = connection->display();
    XSync(d, False);
    EXPECT_FALSE(connection->lost());
    x.kill();

    std::promise<void> met;
    std::promise<void> release;
    std::thread meeting([&] {
        XSync(d, False);
        met.set_value();
        release.get_future().wait();
    });
    met.get_future().wait();
    EXPECT_TRUE(connection->lost());

    // A thread left waiting inside Xlib cannot be joined: it is let go, with
    // the connection it holds.
    XConnection* const held = connection.release();
    const auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread other([held, d, returned] {
        XSync(d, False);
        XPending(d);
        delete held;
        *returned = true;
    });
    const bool answered = vrl::test::waitUntil([&] { return returned->load(); }, kBound);
    release.set_value();
    meeting.join();
    if (answered) {
        other.join();
    } else {
        other.detach();
    }
    EXPECT_TRUE(answered) << "another thread's call on the lost connection waited for the thread that met the loss";
}


// A close talks to its server inside the process-wide lock of set-ups and
// closes; a stopped server held it, and a thread working only on another,
// healthy server waited for as long as the stopped one stayed silent. The
// close now asks its server outside the lock and, once its wait (on the
// kit's clock, moved here by the test) has passed, cuts the silent one off.
TEST(XConnection, AStoppedServersCloseHoldsNoOtherServersSetUp) {
    vrltest::TestXServer healthy(kScreenW, kScreenH);
    if (!healthy.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::TestXServer stopping(kScreenW, kScreenH);
    ASSERT_TRUE(stopping.started());
    auto connection = XConnection::open(stopping.display());
    ASSERT_TRUE(connection);
    XSync(connection->display(), False);
    const int socket = ConnectionNumber(connection->display());
    ASSERT_EQ(unreadBySocketsPeer(socket), 0);

    vrl::ScopedManualClock clock;
    vrltest::StalledProcess stalled(stopping.pid());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        connection.reset();
        closed = true;
    });
    // What the close sent waits unread by the stopped server: the close now
    // waits for its answer.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return unreadBySocketsPeer(socket) > 0; }, kBound));

    std::atomic<bool> setUp{false};
    std::thread other([&] {
        const auto onHealthy = XConnection::open(healthy.display());
        if (onHealthy) {
            const XConnection::Setup setup(onHealthy->display());
            int eventBase = 0, errorBase = 0;
            XRRQueryExtension(onHealthy->display(), &eventBase, &errorBase);
        }
        setUp = true;
    });
    // A bound on the test's own wait only: without it a held lock hangs the suite.
    const bool setUpWhileStopped = vrl::test::waitUntil([&] { return setUp.load(); }, kBound);
    vrl::KitClock::advanceForTesting(kPastCloseWait);
    const bool closedWhileStopped = vrl::test::waitUntil([&] { return closed.load(); }, kBound);
    stalled.resume();
    closer.join();
    other.join();
    EXPECT_TRUE(setUpWhileStopped) << "the healthy server's set-up waited for the stopped server's close";
    EXPECT_TRUE(closedWhileStopped) << "the close waited for the stopped server";
}


// Work on a healthy server while another server has stopped answering one
// connection at a point where the kit waits for it: an open, a set-up and a
// close there returned only when the silent server was cut or went away,
// and never while it stayed silent. Each row stops the connection at one
// such point (through a relay in front of the test's server) and times the
// healthy server's open, set-up and close from another thread.
TEST(XConnection, AStalledServerHoldsNoOtherServersOpenSetUpOrClose) {
    using vrltest::TestXRelay;
    constexpr uint8_t kGetInputFocus = 43;
    // What the healthy server's work may take: the silent one's bound and
    // room for a busy machine.
    const auto healthyWithin = vrl::platform::kSetupAnswerBound + std::chrono::milliseconds(500);
    const auto extensionNamed = [](const std::string& prefix) -> TestXRelay::Rule {
        return [prefix](const TestXRelay::Request& r) { return r.extension.rfind(prefix, 0) == 0; };
    };
    struct Row {
        const char* where;
        // Null: the relay answers no connection from its opening on.
        TestXRelay::Rule rule;
        // The work on the silent server, on a thread of its own.
        std::function<void(TestXRelay& relay)> work;
        // Without a rule: what the relay sends on each connection first.
        std::string stalledAnswer;
    };
    const std::vector<Row> rows = {
        {"the opening of the connection", nullptr,
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }, {}},
        // A server that sends the first byte of an answer and then stops
        // held Xlib's connect under its process-wide lock.
        {"the rest of the answer to the opening after its first byte", nullptr,
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }, std::string(1, '\x01')},
        // Xlib's open waits for its first request's answer without bound.
        {"the first request after the opening", extensionNamed("BIG-REQUESTS"),
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }, {}},
        {"the Generic Event query of the open", extensionNamed("Generic Event"),
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }, {}},
        {"MIT-SHM of a capture display's set-up", extensionNamed("MIT-SHM"),
         [](TestXRelay& relay) { setUpShmOn(relay.display()); }, {}},
        {"RANDR of the screen-size query", extensionNamed("RANDR"),
         // Past the cut, the size the connection's opening gave.
         [](TestXRelay&) { vrl::platform::mainScreenSize(); }, {}},
        {"the close, after its own check was answered", [](const TestXRelay::Request&) { return false; },
         [](TestXRelay& relay) {
             auto c = XConnection::open(relay.display());
             ASSERT_TRUE(c);
             XSync(c->display(), False);
             // The check's GetInputFocus passes; what comes after it does not.
             relay.setRule([checked = std::make_shared<bool>(false)](const TestXRelay::Request& r) {
                 if (*checked) return true;
                 *checked = r.opcode == kGetInputFocus;
                 return false;
             });
             c.reset();
         },
         {}},
    };

    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        auto relay = std::make_unique<TestXRelay>(row.rule ? x.display() : "", row.rule);
        ASSERT_FALSE(relay->display().empty());
        relay->setStalledAnswer(row.stalledAnswer);
        // The screen-size query asks $DISPLAY.
        setenv("DISPLAY", relay->display().c_str(), 1);
        std::atomic<bool> back{false};
        std::thread silent([&] {
            row.work(*relay);
            back = true;
        });
        ASSERT_TRUE(vrl::test::waitUntil([&] { return relay->stalls() > 0; }, kBound));

        std::atomic<bool> healthyDone{false};
        std::chrono::steady_clock::duration healthyTook{};
        std::thread healthy([&] {
            const auto start = std::chrono::steady_clock::now();
            {
                const auto c = XConnection::open(x.display());
                if (c) {
                    const XConnection::Setup setup(c->display());
                    int eventBase = 0, errorBase = 0;
                    XRRQueryExtension(c->display(), &eventBase, &errorBase);
                }
            }
            healthyTook = std::chrono::steady_clock::now() - start;
            healthyDone = true;
        });
        // Bounds on the test's own waits: past them the relay goes, which
        // lets every wait on it end.
        const bool healthyReturned = vrl::test::waitUntil([&] { return healthyDone.load(); }, 2 * healthyWithin);
        const bool silentReturned = vrl::test::waitUntil([&] { return back.load(); }, 2 * healthyWithin);
        relay.reset();
        healthy.join();
        silent.join();
        setenv("DISPLAY", x.display().c_str(), 1);
        EXPECT_TRUE(healthyReturned) << "the healthy server's work waited for the silent server";
        EXPECT_LT(healthyTook, healthyWithin);
        EXPECT_TRUE(silentReturned) << "the work on the silent server waited for it without bound";
    }
}

// What the Xauthority file says for one display, as xauth writes it: each
// field's length (two bytes, most significant first) before it.
constexpr char kCookieKind[] = "MIT-MAGIC-COOKIE-1";
constexpr char kXdmKind[] = "XDM-AUTHORIZATION-1";

std::string authorityEntry(uint16_t family, const std::string& address, const std::string& number,
                           const std::string& cookie, const std::string& kind = kCookieKind) {
    std::string entry;
    const auto put = [&](const std::string& field) {
        entry.push_back(static_cast<char>(field.size() >> 8));
        entry.push_back(static_cast<char>(field.size() & 0xff));
        entry += field;
    };
    entry.push_back(static_cast<char>(family >> 8));
    entry.push_back(static_cast<char>(family & 0xff));
    put(address);
    put(number);
    put(kind);
    put(cookie);
    return entry;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Names `path` in XAUTHORITY while alive.
class ScopedAuthority {
public:
    explicit ScopedAuthority(const std::string& path) {
        if (const char* old = std::getenv("XAUTHORITY")) saved_ = old;
        setenv("XAUTHORITY", path.c_str(), 1);
    }
    ~ScopedAuthority() {
        if (saved_)
            setenv("XAUTHORITY", saved_->c_str(), 1);
        else
            unsetenv("XAUTHORITY");
    }
    ScopedAuthority(const ScopedAuthority&) = delete;
    ScopedAuthority& operator=(const ScopedAuthority&) = delete;

private:
    std::optional<std::string> saved_;
};

// What the process writes to its standard error while alive, where Xlib
// prints a refused connect's reason.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr) dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture; what was written, from then on.
    const std::string& text() {
        restore();
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_ == nullptr) return;
        std::rewind(file_);
        char chunk[512];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0) text_.append(chunk, n);
        std::fclose(file_);
        file_ = nullptr;
    }

    std::FILE* file_;
    int saved_ = -1;
    std::string text_;
};

// Plain Xlib clients of the test's own, closed with the object.
struct HeldClients {
    std::vector<Display*> displays;
    ~HeldClients() {
        for (Display* d : displays) XCloseDisplay(d);
    }
};

long long millis(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// How the kit's open treats servers that take clients, whatever they do as
// their clients come and go. The answer check before each open was a
// connection the server counted, and its leaving ended a server started to
// end with its last client (-terminate): the open right after it found no
// server, and a server the kit did not own was gone. The check is now a
// client held until the kit's connection is made, so each server here sees
// the kit's connection as any client's, and refuses it only where it
// refuses Xlib's. A refusal is as quick as Xlib's: the check sent the
// user's cookie where Xlib sent an XDM-AUTHORIZATION-1 entry beside it, the
// server took the check and refused Xlib, and the open took turns for its
// whole bound, Xlib printing its refusal at each. Only a server full for
// that whole bound takes it, and the open then says why.
TEST(XConnection, AnOpenNeitherEndsNorDropsAServerAndIsRefusedOnlyAsXlibIs) {
    using vrl::platform::XServerCheck;
    char folderName[] = "/tmp/xconnection_authXXXXXX";
    ASSERT_NE(mkdtemp(folderName), nullptr);
    const std::string folder = folderName;
    // A server started with a cookie file checks the cookie only; the
    // user's file names the display as xauth does (this host, the number).
    const std::string cookie = "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10";
    // An XDM-AUTHORIZATION-1 key: 8 bytes the client sends back, then the
    // DES key, whose first byte is zero.
    const std::string xdmKey = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8) +
                               std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
    const std::string serverCookies = folder + "/server";
    writeFile(serverCookies, authorityEntry(FamilyWild, "", "", cookie));
    const std::string serverXdmKeys = folder + "/serverxdm";
    writeFile(serverXdmKeys, authorityEntry(FamilyWild, "", "", xdmKey, kXdmKind));
    // The user's file with these entries for the display, in this order.
    struct Kept {
        std::string kind;
        std::string data;
    };
    const auto userFile = [folder](std::vector<Kept> entries) {
        return [folder, entries](const std::string& display) -> std::shared_ptr<void> {
            char host[256] = {0};
            gethostname(host, sizeof(host) - 1);
            std::string bytes;
            for (const Kept& e : entries) bytes += authorityEntry(FamilyLocal, host, display.substr(1), e.data, e.kind);
            const std::string path = folder + "/user";
            writeFile(path, bytes);
            return std::make_shared<ScopedAuthority>(path);
        };
    };
    // Every place taken by clients of the test's but `free`: the check takes
    // the last free one, and Xlib's connection is refused until it is let go.
    const auto allPlacesBut = [](size_t free) {
        return [free](const std::string& display) -> std::shared_ptr<void> {
            auto held = std::make_shared<HeldClients>();
            while (Display* d = XOpenDisplay(display.c_str())) held->displays.push_back(d);
            for (size_t i = 0; i < free && !held->displays.empty(); ++i) {
                XCloseDisplay(held->displays.back());
                held->displays.pop_back();
            }
            return held;
        };
    };
    const auto atOnce = vrl::test::scaledTimeout(std::chrono::milliseconds(500));
    const auto afterTheTurns = XServerCheck::kStepBound + atOnce;

    struct Row {
        const char* server;
        // Xvfb's options for its clients.
        std::vector<std::string> options;
        // Opens one after another, each closed before the next.
        int opens;
        // What the test sets up beside the kit's opens, undone as the
        // returned value goes.
        std::function<std::shared_ptr<void>(const std::string& display)> beside;
        // False: the server refuses the kit's connection as it refuses
        // Xlib's, within `refusedWithin`.
        bool taken;
        // The server ends once the kit's last connection has closed, as
        // after any last client.
        bool endsWithItsLastClient;
        std::chrono::milliseconds refusedWithin{0};
        // Where refused: the words of the one line the kit logs for it
        // (null: none), and the most lines Xlib prints for it.
        const char* kitLine = nullptr;
        size_t xlibLinesAtMost = 1;
    };
    const std::vector<Row> rows = {
        {"ends with its last client, the kit its only client", {"-terminate"}, 1, nullptr, true, true},
        {"resets as its last client leaves", {}, kRounds, nullptr, true, false},
        {"never resets", {"-noreset"}, 1, nullptr, true, false},
        {"at its client limit but for one place", {"-noreset", "-maxclients", "64"}, 1, allPlacesBut(1), true, false},
        {"at its client limit, every place held", {"-noreset", "-maxclients", "64"}, 1, allPlacesBut(0), false,
         false, afterTheTurns, vrl::platform::XServerAnswer::kClientLimitReason, 0},
        {"asks for a cookie the user's file has", {"-noreset", "-auth", serverCookies}, 1,
         userFile({{kCookieKind, cookie}}), true, false},
        {"asks for a cookie the user's file lacks", {"-noreset", "-auth", serverCookies}, 1, userFile({}), false,
         false, atOnce},
        // Xlib sends the XDM-AUTHORIZATION-1 entry, whichever comes first.
        {"asks for a cookie the user's file has after an XDM-AUTHORIZATION-1 entry",
         {"-noreset", "-auth", serverCookies}, 1, userFile({{kXdmKind, xdmKey}, {kCookieKind, cookie}}), false, false,
         atOnce, nullptr, 2},
        {"asks for a cookie the user's file has before an XDM-AUTHORIZATION-1 entry",
         {"-noreset", "-auth", serverCookies}, 1, userFile({{kCookieKind, cookie}, {kXdmKind, xdmKey}}), false, false,
         atOnce, nullptr, 2},
        // The check cannot send that entry: the server refuses the check,
        // and Xlib's connection is the one it takes.
        {"asks for the XDM-AUTHORIZATION-1 entry the user's file has", {"-noreset", "-auth", serverXdmKeys}, 1,
         userFile({{kXdmKind, xdmKey}}), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        vrltest::TestXServer x(kScreenW, kScreenH, vrltest::TestXServer::OwnNumberRange{}, row.options);
        if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
        std::shared_ptr<void> beside = row.beside ? row.beside(x.display()) : nullptr;
        vrltest::LogCapture log;
        int dropped = 0;
        for (int i = 0; i < row.opens; ++i) {
            std::optional<StderrCapture> xlibLines;
            if (!row.taken) xlibLines.emplace();
            const auto start = std::chrono::steady_clock::now();
            const auto connection = XConnection::open(x.display());
            const auto took = std::chrono::steady_clock::now() - start;
            if (!row.taken) {
                EXPECT_FALSE(connection);
                EXPECT_LT(millis(took), row.refusedWithin.count());
                // Xlib ends each refusal's reason with an empty line.
                const std::string& printed = xlibLines->text();
                size_t lines = 0;
                for (size_t at = 0, end = 0; at < printed.size(); at = end + 1) {
                    end = std::min(printed.find('\n', at), printed.size());
                    if (end > at) ++lines;
                }
                EXPECT_LE(lines, row.xlibLinesAtMost) << printed;
                Display* plain = XOpenDisplay(x.display().c_str());
                EXPECT_EQ(plain, nullptr) << "Xlib's own connection was taken";
                if (plain) XCloseDisplay(plain);
                continue;
            }
            if (!connection) {
                ++dropped;
                continue;
            }
            XSync(connection->display(), False);
            if (connection->lost()) ++dropped;
            EXPECT_TRUE(x.lives()) << "the server ended while the kit's connection was open";
        }
        EXPECT_EQ(dropped, 0) << "of " << row.opens;
        if (row.kitLine != nullptr) {
            EXPECT_EQ(log.count(row.kitLine), 1u);
            EXPECT_EQ(log.count("not connected"), 1u);
        } else {
            EXPECT_FALSE(log.contains("not connected")) << "the server answered: only Xlib's connection may be refused";
        }
        beside.reset();
        if (row.endsWithItsLastClient) {
            EXPECT_TRUE(vrl::test::waitUntil([&] { return !x.lives(); }, kBound));
        } else {
            EXPECT_TRUE(x.lives());
        }
    }
    for (const char* name : {"/server", "/serverxdm", "/user"}) unlink((folder + name).c_str());
    rmdir(folder.c_str());
}

// Threads and descriptors of this process.
size_t entriesOf(const char* folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

// Connects to the socket at `path` until its queue of connections not yet
// taken is full; the connections stay queued while the object lives.
struct FullQueue {
    explicit FullQueue(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        for (;;) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                close(fd);
                break;
            }
            queued.push_back(fd);
        }
    }
    ~FullQueue() {
        for (int fd : queued) close(fd);
    }
    std::vector<int> queued;
};

// The whole answer a server gives to a client's opening without a cookie,
// read from its socket; empty when it gives none.
std::string openingAnswerOf(const std::string& display) {
    using vrl::platform::XServerAnswer;
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string answer;
    const char opening[] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, opening, sizeof(opening), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(opening))) {
        size_t want = XServerAnswer::kOpeningFixedBytes;
        char chunk[4096];
        while (answer.size() < want) {
            const ssize_t n = recv(fd, chunk, std::min(sizeof(chunk), want - answer.size()), 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
            if (answer.size() == XServerAnswer::kOpeningFixedBytes)
                want = XServerAnswer::openingBytes(reinterpret_cast<const uint8_t*>(answer.data()));
        }
        if (answer.size() < want) answer.clear();
    }
    close(fd);
    return answer;
}

// Servers slow to take a connection, or silent, in front of a healthy one.
// A connection the server has not taken waits in its queue, and Xlib's
// connect waits there for a place when the queue is full: the check, whose
// connect did not wait, called a server silent at once when its queue was
// full, so opens failed at random while other clients connected, and its
// line said it had waited 2 s. A silent server is refused only at the
// check's bound now, a step that may take the set-up watch's bound and a
// margin, and the line tells which step it waited for and how long. What a
// server sends is bounded by its silence, not by its transfer: a server
// across a slow link was refused while it was still sending its answer, and
// one whose reply announced bytes it never sent passed the check and held
// Xlib's open for ever. No refused open leaves a thread or a descriptor
// behind.
TEST(XConnection, AnOpenWaitsForABusyServerAsXlibDoesAndRefusesASilentOneAtTheChecksBound) {
    using vrltest::TestXRelay;
    using vrl::platform::XServerCheck;
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    const std::string serversOpening = openingAnswerOf(x.display());
    ASSERT_FALSE(serversOpening.empty());
    // A server whose answer to an opening is long (GLX's visuals: about
    // 9.5 KB), as a real desktop's is.
    vrltest::TestXServer describedAtLength(kScreenW, kScreenH, vrltest::TestXServer::OwnNumberRange{},
                                           {"-noreset", "+extension", "GLX"});
    ASSERT_TRUE(describedAtLength.started());
    // The reply to the check's query, announcing one word more than it has.
    std::string replyShortOfAWord(vrl::platform::XServerAnswer::kUnitBytes, '\0');
    replyShortOfAWord[0] = 1;
    replyShortOfAWord[2] = 1;
    replyShortOfAWord[4] = 1;
    // A server's own answer to an opening that announces 256 words more and
    // sends them a byte every 100 ms, never falling silent for long.
    const size_t tricklesWords = 256;
    std::string trickled(8 + 4 * tricklesWords, '\0');
    trickled[0] = 1;
    trickled[2] = 11;
    trickled[6] = static_cast<char>(tricklesWords & 0xff);
    trickled[7] = static_cast<char>(tricklesWords >> 8);
    constexpr size_t kTrickleBytesPerSecond = 10;
    // A link on which that answer takes about 4 s, more than the check's
    // bound for a step, at a rate the check promises to take.
    constexpr size_t kSlowLinkSeconds = 4;
    const size_t slowLink = openingAnswerOf(describedAtLength.display()).size() / kSlowLinkSeconds;
    ASSERT_GE(slowLink, XServerCheck::kOpeningFloorBytesPerSecond);
    struct Row {
        const char* server;
        // Null: nothing behind the relay; it answers no connection.
        const vrltest::TestXServer* behind;
        TestXRelay::Pace pace;
        // Its queue is full before the opens.
        bool queueFull;
        size_t opensAtOnce;
        // Null: every open is made. Otherwise each is refused at the
        // check's bound for the step, `bound`, with a line saying this.
        const char* refusal;
        // Where the relay stops forwarding (null: nowhere).
        TestXRelay::Rule rule = nullptr;
        // With nothing behind it: what it sends on each connection first.
        std::string stalledAnswer;
        std::chrono::milliseconds bound = XServerCheck::kStepBound;
    };
    const std::vector<Row> rows = {
        {"takes one connection every 300 ms from a queue of 1", &x,
         {1, std::chrono::milliseconds(300), true, std::chrono::milliseconds(0)}, false, 4, nullptr, nullptr, {}},
        {"takes no connection from its full queue", nullptr,
         {1, std::chrono::milliseconds(0), false, std::chrono::milliseconds(0)}, true, 1, "took no connection in",
         nullptr, {}},
        {"takes connections and answers nothing", nullptr, {}, false, vrl::test::scaledCount(50, 5),
         "took the connection and answered nothing in", nullptr, {}},
        {"answers one byte of the opening and then nothing", nullptr, {}, false, 4,
         "took the connection and answered part of its opening in", nullptr, std::string(1, '\x01')},
        {"trickles a long answer to the opening, a byte every 100 ms", nullptr,
         {SOMAXCONN, std::chrono::milliseconds(0), true, std::chrono::milliseconds(0), kTrickleBytesPerSecond}, false,
         4, "took the connection and answered part of its opening in", nullptr, trickled,
         XServerCheck::openingBound(trickled.size())},
        {"answers the opening and not the request after it", &x, {}, false, 4,
         "answered the opening and then did not answer a request in",
         [](const TestXRelay::Request& r) { return r.extension == "BIG-REQUESTS"; }, {}},
        {"sends a long answer to the opening across a link on which it takes 4 s", &describedAtLength,
         {SOMAXCONN, std::chrono::milliseconds(0), true, std::chrono::milliseconds(0), slowLink}, false, 1, nullptr,
         nullptr, {}},
        {"answers the opening and the request with a reply a word short", nullptr, {}, false, 4,
         "answered the opening and then did not answer a request in", nullptr, serversOpening + replyShortOfAWord},
    };
    // The logger starts its thread at its first line: before any is counted.
    VRL_LOGI("servers slow to take connections, or silent");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        const size_t threadsBefore = entriesOf("/proc/self/task");
        const size_t descriptorsBefore = entriesOf("/proc/self/fd");
        {
            auto relay = std::make_unique<TestXRelay>(row.behind != nullptr ? row.behind->display() : "", row.rule,
                                                      row.pace);
            const std::string display = relay->display();
            ASSERT_FALSE(display.empty());
            relay->setStalledAnswer(row.stalledAnswer);
            std::optional<FullQueue> full;
            if (row.queueFull) full.emplace(relay->path());
            vrltest::LogCapture log;
            std::atomic<size_t> made{0};
            std::atomic<size_t> back{0};
            std::vector<std::chrono::steady_clock::duration> took(row.opensAtOnce);
            std::vector<std::thread> opens;
            for (size_t i = 0; i < row.opensAtOnce; ++i) {
                opens.emplace_back([&, i] {
                    const auto start = std::chrono::steady_clock::now();
                    const auto connection = XConnection::open(display);
                    took[i] = std::chrono::steady_clock::now() - start;
                    if (connection) {
                        XSync(connection->display(), False);
                        if (!connection->lost()) ++made;
                    }
                    ++back;
                });
            }
            // A bound on the test's own wait: past it the relay goes, which
            // ends every wait on it.
            const bool allBack = vrl::test::waitUntil([&] { return back.load() == row.opensAtOnce; }, kBound);
            if (!allBack) relay.reset();
            for (auto& t : opens) t.join();
            ASSERT_TRUE(allBack) << "an open waited without bound";
            if (row.refusal == nullptr) {
                EXPECT_EQ(made.load(), row.opensAtOnce);
                continue;
            }
            EXPECT_EQ(made.load(), 0u);
            EXPECT_EQ(log.count(row.refusal), row.opensAtOnce);
            const auto [first, last] = std::minmax_element(took.begin(), took.end());
            const auto refusedWithin = row.bound + vrl::test::scaledTimeout(std::chrono::milliseconds(500));
            EXPECT_GE(millis(*first), row.bound.count()) << "refused before the check's bound";
            EXPECT_LT(millis(*last), refusedWithin.count()) << "refused long after the check's bound";
        }
        // The relay and its thread are gone with the row.
        EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore);
        EXPECT_EQ(entriesOf("/proc/self/fd"), descriptorsBefore);
    }
}

// What a thread keeps of a display that went silent under it: a set-up cut
// there makes its opens give that display up, and only that display, only
// on that thread, and only for the span after the cut; a server that went
// away is not silent. A record that leaked past any of these would turn
// away a server that answers.
TEST(XConnection, AThreadGivesUpForAMomentOnlyTheDisplayItsOwnConnectionWasCutOn) {
    using vrl::platform::XSilentDisplays;
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::TestXRelay relay(x.display(),
                              [](const vrltest::TestXRelay::Request& r) { return r.extension == "MIT-SHM"; });
    ASSERT_FALSE(relay.display().empty());
    vrltest::LogCapture log;
    EXPECT_FALSE(XSilentDisplays::givesUp(relay.display())) << "given up before any cut";
    setUpShmOn(relay.display());
    ASSERT_EQ(relay.stalls(), 1);
    EXPECT_TRUE(XSilentDisplays::givesUp(relay.display()));
    EXPECT_TRUE(XSilentDisplays::givesUp(relay.display())) << "asked again within the span";
    EXPECT_FALSE(XSilentDisplays::givesUp(x.display())) << "a display that answers was given up";
    bool elsewhere = true;
    std::thread other([&] { elsewhere = XSilentDisplays::givesUp(relay.display()); });
    other.join();
    EXPECT_FALSE(elsewhere) << "another thread's work was turned away";
    EXPECT_EQ(log.count("did not answer this thread's connection a moment ago"), 1u);
    // A server that went away is not silent: its close turns nothing away.
    {
        vrltest::TestXServer gone(kScreenW, kScreenH);
        ASSERT_TRUE(gone.started());
        auto c = XConnection::open(gone.display());
        ASSERT_TRUE(c);
        XSync(c->display(), False);
        gone.kill();
        c.reset();
        EXPECT_FALSE(XSilentDisplays::givesUp(gone.display())) << "a server that went away was taken for silent";
    }
    const vrl::ScopedManualClock clock;
    vrl::KitClock::advanceForTesting(XSilentDisplays::kGiveUpSpan);
    EXPECT_FALSE(XSilentDisplays::givesUp(relay.display())) << "the record outlived its span";
}

// A server stopped right after it answered the opening of the check's
// connection, at the first request: the open waited for Xlib's own first
// answer for ever. The check asks that question itself, within its bounds,
// and nothing of the refused open stays behind.
TEST(XConnection, AnOpenOfAServerThatStopsAfterItsOpeningIsRefusedWithinTheChecksBounds) {
    using vrl::platform::XServerCheck;
    const auto refusedWithin = 3 * XServerCheck::kStepBound + vrl::test::scaledTimeout(std::chrono::milliseconds(500));
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    VRL_LOGI("a server that stops after its opening");
    const size_t threadsBefore = entriesOf("/proc/self/task");
    const size_t descriptorsBefore = entriesOf("/proc/self/fd");
    {
        vrltest::TestXStoppingRelay stopping(x.display(), x.pid(),
                                             vrltest::TestXStoppingRelay::StopAt::kTheAnswerCheck);
        ASSERT_FALSE(stopping.display().empty());
        std::atomic<bool> back{false};
        std::unique_ptr<XConnection> connection;
        std::thread opening([&] {
            connection = XConnection::open(stopping.display());
            back = true;
        });
        const auto start = std::chrono::steady_clock::now();
        // A bound on the test's own wait: past it the server answers again.
        const bool returned = vrl::test::waitUntil([&] { return back.load(); }, kBound);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(stopping.stopped()) << "the open never reached the stop";
        stopping.resume();
        opening.join();
        EXPECT_TRUE(returned);
        EXPECT_FALSE(connection);
        EXPECT_LT(took, refusedWithin);
    }
    EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore);
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptorsBefore);
}

// Opens made together. At a server at its client limit with a place for
// each, every open's check took a place while Xlib connected, the checks
// took the last places, and Xlib's connects were refused where plain Xlib's
// are all made: every open is made in every round. At a server that ends
// with its last client, where the opens' checks let each other's places go
// to Xlib, the server lives while their connections are open.
TEST(XConnection, OpensMadeTogetherAreMadeWherePlainXlibsAre) {
    struct Row {
        const char* server;
        std::vector<std::string> options;
        // Places left free (0: the server has no limit in reach).
        size_t free;
        size_t opens;
        int rounds;
        bool endsWithItsLastClient;
    };
    const std::vector<Row> rows = {
        {"at its limit but for 2 places", {"-noreset", "-maxclients", "64"}, 2, 2, 10, false},
        {"at its limit but for 4 places", {"-noreset", "-maxclients", "64"}, 4, 4, 10, false},
        {"at its limit but for 8 places", {"-noreset", "-maxclients", "64"}, 8, 8, 10, false},
        {"ends with its last client, the kit its only client", {"-terminate"}, 0, 4, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        vrltest::TestXServer x(kScreenW, kScreenH, vrltest::TestXServer::OwnNumberRange{}, row.options);
        if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
        HeldClients held;
        if (row.free > 0) {
            while (Display* d = XOpenDisplay(x.display().c_str())) held.displays.push_back(d);
            ASSERT_GT(held.displays.size(), row.free);
            for (size_t i = 0; i < row.free; ++i) {
                XCloseDisplay(held.displays.back());
                held.displays.pop_back();
            }
        }
        for (int round = 0; round < row.rounds; ++round) {
            std::atomic<size_t> ready{0};
            std::atomic<size_t> opened{0};
            std::atomic<size_t> made{0};
            std::atomic<size_t> serverGone{0};
            std::vector<std::thread> opens;
            for (size_t i = 0; i < row.opens; ++i) {
                opens.emplace_back([&] {
                    ++ready;
                    while (ready.load() < row.opens) std::this_thread::yield();
                    auto connection = XConnection::open(x.display());
                    if (connection) {
                        XSync(connection->display(), False);
                        if (!connection->lost()) ++made;
                    }
                    // Every connection of the round stays until all are made.
                    ++opened;
                    while (opened.load() < row.opens) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (!x.lives()) ++serverGone;
                });
            }
            for (auto& t : opens) t.join();
            EXPECT_EQ(made.load(), row.opens) << "round " << round;
            EXPECT_EQ(serverGone.load(), 0u) << "round " << round;
        }
        if (row.endsWithItsLastClient) {
            EXPECT_TRUE(vrl::test::waitUntil([&] { return !x.lives(); }, kBound));
        } else {
            EXPECT_TRUE(x.lives());
        }
    }
}

// A close waits a moment for its server and then cuts the connection: a
// server slower than that, yet answering every request within the bound a
// server is given, was taken for silent, and the thread's next open was
// refused at once. Only a server that answered nothing for that bound is.
TEST(XConnection, ASlowServerAnsweringWithinTheBoundIsOpenedAgainAfterEachClose) {
    using vrltest::TestXRelay;
    constexpr int kOpens = 3;
    constexpr std::chrono::milliseconds kAnswersAfter{700};
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    TestXRelay::Pace slow;
    slow.answersAfter = kAnswersAfter;
    TestXRelay relay(x.display(), nullptr, slow);
    ASSERT_FALSE(relay.display().empty());
    vrltest::LogCapture log;
    for (int i = 0; i < kOpens; ++i) {
        SCOPED_TRACE("open " + std::to_string(i + 1));
        auto connection = XConnection::open(relay.display());
        ASSERT_TRUE(connection);
        XSync(connection->display(), False);
        EXPECT_FALSE(connection->lost());
        connection.reset();
    }
    EXPECT_FALSE(log.contains("a moment ago"));
}

// The record of silent displays is met by threads at any point of their
// lives. The main thread's thread-local objects are destroyed before the
// exit hooks run, and a hook of the kit's closes connections on that thread:
// the record kept there was written after it was freed (a double free, or a
// corrupted heap where the freed vector still had room) and read freed
// memory. Each child notes a cut on its main thread and uses the record
// again from an exit hook.
// A name no test server takes: the child that opens $DISPLAY opens another.
constexpr char kExitDisplay[] = "silent-host:0";

void printAtExit(const char* what, int value) {
    std::printf("%s %d\n", what, value);
    std::fflush(stdout);
}

TEST(XSilentDisplaysChild, DISABLED_AnExitHookNotesACutAgain) {
    vrl::platform::XSilentDisplays::noteCut(kExitDisplay);
    std::atexit([] {
        vrl::platform::XSilentDisplays::noteCut(kExitDisplay);
        printAtExit("noted at exit", 1);
    });
}

TEST(XSilentDisplaysChild, DISABLED_AnExitHookAsksAboutACutJustNoted) {
    vrl::platform::XSilentDisplays::noteCut(kExitDisplay);
    std::atexit([] { printAtExit("gives up at exit", vrl::platform::XSilentDisplays::givesUp(kExitDisplay)); });
}

// The same thread's exit hook opens $DISPLAY (another display than the one
// noted) and closes it again: every record an open and a close keep is
// still there.
TEST(XSilentDisplaysChild, DISABLED_AnExitHookOpensAndClosesAConnection) {
    vrl::platform::XSilentDisplays::noteCut(kExitDisplay);
    std::atexit([] {
        auto connection = XConnection::open("");
        const bool opened = connection != nullptr;
        if (connection) XSync(connection->display(), False);
        connection.reset();
        printAtExit("opened at exit", opened);
    });
}

TEST(XSilentDisplays, TheRecordServesTheExitHooksOfTheThreadThatNotedACut) {
    struct Row {
        const char* child;
        const char* line;
    };
    const Row rows[] = {
        {"DISABLED_AnExitHookNotesACutAgain", "noted at exit 1"},
        {"DISABLED_AnExitHookAsksAboutACutJustNoted", "gives up at exit 1"},
        {"DISABLED_AnExitHookOpensAndClosesAConnection", "opened at exit 1"},
    };
    // $DISPLAY for the child that opens it.
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.child);
        std::string out;
        const int status = vrltest::runChildCase(std::string("XSilentDisplaysChild.") + row.child, &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
    }
}

// Threads meeting the record at once each find their own cuts only, and a
// thread that ended leaves nothing that turns a later one away, even one
// that the system gives the ended thread's id.
TEST(XSilentDisplays, ThreadsAtOnceFindOnlyTheirOwnCutsAndAnEndedThreadsCutsTurnNoOneAway) {
    using vrl::platform::XSilentDisplays;
    constexpr int kThreads = 16;
    constexpr int kTurns = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &wrong] {
            const std::string mine = ":" + std::to_string(100 + i);
            const std::string next = ":" + std::to_string(100 + (i + 1) % kThreads);
            for (int turn = 0; turn < kTurns; ++turn) {
                XSilentDisplays::noteCut(mine);
                if (!XSilentDisplays::givesUp(mine)) ++wrong;
                if (XSilentDisplays::givesUp(next)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    const std::string ended = ":99";
    std::thread([&] { XSilentDisplays::noteCut(ended); }).join();
    for (int i = 0; i < kThreads; ++i) {
        bool turnedAway = true;
        std::thread([&] { turnedAway = XSilentDisplays::givesUp(ended); }).join();
        EXPECT_FALSE(turnedAway) << "thread " << i;
    }
}

// The answer check reads what the server sends back as Xlib's connect does:
// the lengths in it come from the server and are checked against the bytes
// at hand, so a refusal whose reason claims more than it carries yields no
// reason, and only the reply or error to the check's own request ends its
// wait.
TEST(XServerAnswer, ReadsOpeningsAndUnitsWithinTheBytesTheyCarry) {
    using vrl::platform::XServerAnswer;
    const auto bytes = [](std::initializer_list<int> values, const std::string& tail = std::string()) {
        std::string b;
        for (int v : values) b.push_back(static_cast<char>(v));
        return b + tail;
    };
    const std::string limit = XServerAnswer::kClientLimitReason;
    const auto limitLength = static_cast<int>(limit.size());
    const auto limitWords = (limitLength + 3) / 4;
    struct Opening {
        const char* what;
        std::string whole;
        XServerAnswer::Opening status;
        size_t length;
        std::string reason;
    };
    const Opening openings[] = {
        {"accepted, 2 words more", bytes({1, 0, 11, 0, 0, 0, 2, 0}), XServerAnswer::Opening::kAccepted, 16, ""},
        {"refused for the client limit",
         bytes({0, limitLength, 11, 0, 0, 0, limitWords, 0}, limit + std::string(4 * limitWords - limitLength, '\0')),
         XServerAnswer::Opening::kRefused, 8 + 4 * static_cast<size_t>(limitWords), limit},
        {"refused, its reason longer than the bytes", bytes({0, 200, 11, 0, 0, 0, 1, 0}, "abcd"),
         XServerAnswer::Opening::kRefused, 12, ""},
        {"asks to authenticate", bytes({2, 0, 0, 0, 0, 0, 0, 0}), XServerAnswer::Opening::kAuthenticate, 8, ""},
        {"no answer a server gives, the most words", bytes({'G', 'E', 'T', ' ', '/', ' ', 0xff, 0xff}),
         XServerAnswer::Opening::kUnknown, 8 + 4 * 0xffff, ""},
    };
    for (const Opening& o : openings) {
        SCOPED_TRACE(o.what);
        const auto* whole = reinterpret_cast<const uint8_t*>(o.whole.data());
        EXPECT_EQ(XServerAnswer::openingStatus(whole), o.status);
        EXPECT_EQ(XServerAnswer::openingBytes(whole), o.length);
        EXPECT_EQ(XServerAnswer::refusalReason(whole, o.whole.size()), o.reason);
        EXPECT_EQ(XServerAnswer::refusalReason(whole, XServerAnswer::kOpeningFixedBytes - 1), "");
    }

    struct Unit {
        const char* what;
        std::string unit;
        bool answersRequestOne;
        size_t following;
    };
    const std::string rest(24, '\0');
    const Unit units[] = {
        {"the reply to request 1", bytes({1, 0, 1, 0, 0, 0, 0, 0}, rest), true, 0},
        {"an error for request 1", bytes({0, 8, 1, 0, 0, 0, 0, 0}, rest), true, 0},
        {"a reply to another request, 3 words more", bytes({1, 0, 2, 0, 3, 0, 0, 0}, rest), false, 12},
        {"an event with request 1's number", bytes({12, 0, 1, 0, 9, 0, 0, 0}, rest), false, 0},
        {"a generic event, sent, 1 word more", bytes({35 | 0x80, 0, 1, 0, 1, 0, 0, 0}, rest), false, 4},
    };
    for (const Unit& u : units) {
        SCOPED_TRACE(u.what);
        const auto* unit = reinterpret_cast<const uint8_t*>(u.unit.data());
        EXPECT_EQ(XServerAnswer::unitAnswers(unit, 1), u.answersRequestOne);
        EXPECT_EQ(XServerAnswer::unitFollowingBytes(unit), u.following);
    }
}

// The application's handlers, installed before the kit's first connection,
// are kept: an error on the application's own display reaches its handler
// (the kit had replaced it, and logged the error instead), while an error on
// a connection of the kit still goes to that connection's sink.
std::atomic<int> gApplicationErrors{0};
int countApplicationError(Display*, XErrorEvent*) {
    ++gApplicationErrors;
    return 0;
}
int applicationIOError(Display*) { return 0; }

// Whether the kit's handlers are in place yet: each case runs in a process
// of its own under ctest; a run of the whole suite in one process has them
// from an earlier case.
bool kitHandlersInstalled() {
    const XErrorHandler current = XSetErrorHandler(nullptr);
    XSetErrorHandler(current);
    return current != &_XDefaultError;
}

// A window id no client owns.
constexpr XID kNoSuchWindow = 0x1fffff0;

TEST(XConnection, TheApplicationsHandlerInstalledFirstGetsItsOwnDisplaysErrors) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    if (kitHandlersInstalled()) GTEST_SKIP() << "an earlier case of this process installed the kit's handlers";
    XInitThreads();
    XSetErrorHandler(&countApplicationError);
    XSetIOErrorHandler(&applicationIOError);
    Display* mine = XOpenDisplay(x.display().c_str());
    ASSERT_NE(mine, nullptr);
    auto kit = XConnection::open(x.display());
    ASSERT_TRUE(kit);
    std::atomic<int> sunk{0};
    kit->setErrorSink([&](int code) {
        if (code == BadWindow) ++sunk;
        return true;
    });

    XMapWindow(mine, kNoSuchWindow);
    XSync(mine, False);
    EXPECT_EQ(gApplicationErrors.load(), 1);
    XMapWindow(kit->display(), kNoSuchWindow);
    XSync(kit->display(), False);
    EXPECT_EQ(sunk.load(), 1);
    EXPECT_EQ(gApplicationErrors.load(), 1);
    kit.reset();
    XCloseDisplay(mine);
}

// With no handler of the application's, Xlib's default would end the
// process at the first error on the application's own display: the kit
// logs it and the process goes on.
TEST(XConnection, WithoutAnApplicationHandlerAnErrorOnItsOwnDisplayEndsNothing) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    if (kitHandlersInstalled()) GTEST_SKIP() << "an earlier case of this process installed the kit's handlers";
    XInitThreads();
    Display* mine = XOpenDisplay(x.display().c_str());
    ASSERT_NE(mine, nullptr);
    auto kit = XConnection::open(x.display());
    ASSERT_TRUE(kit);
    XMapWindow(mine, kNoSuchWindow);
    XSync(mine, False);
    // Still here, and the display still answers.
    XWindowAttributes root{};
    EXPECT_TRUE(XGetWindowAttributes(mine, DefaultRootWindow(mine), &root));
    kit.reset();
    XCloseDisplay(mine);
}

}  // namespace
