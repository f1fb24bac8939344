#include "VRLSdwan/Utils/VRLDataDirectory.h"

#include <mutex>

namespace vrl {
namespace {

std::mutex& dirMutex() {
    static std::mutex m;
    return m;
}

std::string& dirText() {
    static std::string* text = new std::string();  // never destroyed: read during exit
    return *text;
}

}  // namespace

void DataDirectory::set(const std::string& dir) {
    std::lock_guard<std::mutex> lk(dirMutex());
    dirText() = dir;
}

std::string DataDirectory::get() {
    std::lock_guard<std::mutex> lk(dirMutex());
    return dirText();
}

}  // namespace vrl
