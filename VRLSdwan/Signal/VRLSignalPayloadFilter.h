#pragma once
// The last payloads a signal channel took in, by their bytes: a relay list
// carries each signal several times, and the user gets it once. Bounded, the
// oldest payload leaves first. Used on one thread only.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

class VRLSignalPayloadFilter {
public:
    static constexpr size_t kCapacity = 200;

    bool seen(const std::string& payload) const { return set_.count(payload) != 0; }
    void add(const std::string& payload) {
        if (!set_.insert(payload).second) return;
        fifo_.push_back(payload);
        while (fifo_.size() > kCapacity) {
            set_.erase(fifo_.front());
            fifo_.pop_front();
        }
    }
    size_t size() const { return fifo_.size(); }

private:
    std::deque<std::string> fifo_;
    std::unordered_set<std::string> set_;
};
