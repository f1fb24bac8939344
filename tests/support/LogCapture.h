#pragma once
// Collects the kit's log records while alive, for tests that check what was
// logged.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrltest {

class LogCapture {
public:
    struct Record {
        int priority;
        std::string text;
        // The thread that logged it: the kit's own threads log beside the
        // call a test makes.
        std::thread::id thread;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Records the calling thread logged.
    std::vector<Record> recordsOfThisThread() const;
    // Records whose text contains `needle`.
    size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    void clear();

private:
    // On the heap: std::mutex has a trivial destructor, so ThreadSanitizer
    // never sees one on the stack end, and a lock of a later test placed at
    // the same stack address would inherit this one's order with the
    // logger's own lock (a lock-order inversion that never was).
    const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    std::vector<Record> records_;
};

}  // namespace vrltest
