/*
 * Gives each object a unique temporary directory, which its destructor removes. The constructor
 * also records the path in a mutex-guarded list, and the exit handler goes through that list once
 * more to remove directories that came back later.
 */
#include "tests/support/TestDataDir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vrltest {

namespace {

// Never destroyed: it is read by an exit handler, after other statics have gone.
struct MadeDirs {
    std::mutex mutex;
    std::vector<std::string> paths;
};

MadeDirs& madeDirs() {
    static auto* dirs = new MadeDirs;
    return *dirs;
}

void removeMadeDirs() {
    MadeDirs& dirs = madeDirs();
    std::lock_guard<std::mutex> lock(dirs.mutex);
    for (const std::string& path : dirs.paths) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

}  // namespace

// Exit handlers and static destructors run in reverse order of registration, so registering early
// makes the removal run late.
void removeDataDirsAtExit() { std::atexit(removeMadeDirs); }

TestDataDir::TestDataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrltest-XXXXXX").string();
    // mkdtemp replaces the X's in place and needs them at the very end, so the slash is added
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl + "/";
    MadeDirs& dirs = madeDirs();
    std::lock_guard<std::mutex> lock(dirs.mutex);
    dirs.paths.push_back(path_);
}

TestDataDir::~TestDataDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace vrltest
