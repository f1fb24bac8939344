/*
 * Routes log records into a vector through the logger's test sink, from construction to
 * destruction. Logging threads and the test share that vector, so every access takes the mutex and
 * readers get copies.
 */
#include "tests/support/LogCapture.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrltest {

LogCapture::LogCapture() {
    fnLogSetSinkForTesting([this](int pri, const std::string& text) {
        std::lock_guard<std::mutex> lk(*mutex_);
        records_.push_back({pri, text, std::this_thread::get_id()});
    });
}

// The sink captures this object, so it is replaced with an empty one before the members go away.
LogCapture::~LogCapture() { fnLogSetSinkForTesting({}); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lk(*mutex_);
    return records_;
}

std::vector<LogCapture::Record> LogCapture::recordsOfThisThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lk(*mutex_);
    std::vector<Record> mine;
    for (const auto& r : records_) {
        if (r.thread == self) mine.push_back(r);
    }
    return mine;
}

size_t LogCapture::count(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(*mutex_);
    size_t n = 0;
    for (const auto& r : records_) {
        // Counts records, not occurrences: a text holding the needle twice adds one.
        if (r.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lk(*mutex_);
    records_.clear();
}

}  // namespace vrltest
