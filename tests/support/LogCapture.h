#pragma once
// Collects the kit's log records while alive, for tests that check what was
// logged.

#include <mutex>
#include <string>
#include <vector>

namespace vrltest {

class LogCapture {
public:
    struct Record {
        int priority;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Records whose text contains `needle`.
    size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace vrltest
