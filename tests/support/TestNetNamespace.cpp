/*
 * Moves the process into a new network namespace and raises the loopback interface there, which
 * starts out down. gIsolated turns true only when both steps worked.
 */
#include "tests/support/TestNetNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace vrltest {
namespace {

bool gIsolated = false;

bool bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that writing them back adds two bits and keeps the rest.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

bool enterPrivateNetNamespace() {
    // The static initialiser runs once; a second unshare would move the caller into yet another
    // namespace.
    static const bool result = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("unshare(CLONE_NEWNET)");
            return false;
        }
        gIsolated = bringLoopbackUp();
        if (!gIsolated) fprintf(stderr, "cannot bring up loopback in the test namespace\n");
        return gIsolated;
    }();
    return result;
}

bool inPrivateNetNamespace() { return gIsolated; }

}  // namespace vrltest
