// Helper process of the archive tests: stores an account in the archive of
// the given directory again and again until it is killed. Prints "WROTE"
// after its first write.
//   account_archive_writer <data directory with trailing "/"> <uid>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    constexpr int kQuietLevel = 5;
    setStdoutLevel(kQuietLevel);
    VRLAccountArchive archive;
    archive.setPrefix(argv[1]);
    VRLAccount account(std::strtoll(argv[2], nullptr, 10));
    account.ikey.assign(32, 0x11);
    account.countryCode = "86";
    for (unsigned long i = 0;; ++i) {
        account.atoken = "token-" + std::to_string(account.uid) + "-" + std::to_string(i);
        archive.archive(account);
        if (i == 0) {
            std::printf("WROTE\n");
            std::fflush(stdout);
        }
    }
}
