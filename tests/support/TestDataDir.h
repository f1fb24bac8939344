#pragma once
// A fresh temporary directory per test, removed with the object.

#include <string>

namespace vrltest {

class TestDataDir {
public:
    TestDataDir();
    ~TestDataDir();
    TestDataDir(const TestDataDir&) = delete;
    TestDataDir& operator=(const TestDataDir&) = delete;

    // The directory's path, ending in "/".
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Removes, once the process ends, every directory these objects made. The
// kit's logger keeps the first directory it was given for the whole process
// and writes its last lines while statics are torn down, re-creating a
// directory its test had already removed. Call before the first test.
void removeDataDirsAtExit();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);

}  // namespace vrltest
