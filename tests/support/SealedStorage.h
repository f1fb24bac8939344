#pragma once
// Room for one object on pages of its own, which a test can make unreadable
// once the object has been destroyed: a thread that still touches the object
// afterwards (a use after free) then faults at once, in every build, instead
// of reading what happens to be left there.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

namespace vrltest {

template <typename T>
class SealedStorage {
public:
    SealedStorage() {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        bytes_ = (sizeof(T) + page - 1) / page * page;
        memory_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory_ == MAP_FAILED) throw std::runtime_error("cannot map the sealed storage");
    }
    ~SealedStorage() { ::munmap(memory_, bytes_); }
    SealedStorage(const SealedStorage&) = delete;
    SealedStorage& operator=(const SealedStorage&) = delete;

    template <typename... Args>
    T* make(Args&&... args) {
        return new (memory_) T(std::forward<Args>(args)...);
    }
    // After the object was destroyed: any later access faults.
    void seal() { ::mprotect(memory_, bytes_, PROT_NONE); }

private:
    size_t bytes_ = 0;
    void* memory_ = nullptr;
};

}  // namespace vrltest
