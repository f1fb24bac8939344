// libFuzzer entry for the account archive reader: each input is written as
// the archive file and read back. Built by the asan preset (clang);
// fuzz/run.sh runs it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

const std::string& fuzzDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vrlfuzz-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::string(made ? made : "/tmp") + "/";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        setStdoutLevel(5);
        return true;
    }();
    (void)quiet;
    VRLAccountArchive archive;
    archive.setPrefix(fuzzDir());
    const std::string path = archive.path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    VRLAccount account;
    archive.unArchive(account);
    int64_t uid = account.uid;
    archive.removeAccount(uid);
    for (int64_t id : VRLAccountArchive::loadedUidsForTesting()) archive.removeAccount(id);
    return 0;
}
