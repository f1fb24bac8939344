#pragma once
#include "VRLSdwan/Utils/ThreadAnnotations.h"

// Strand ownership checked at run time: a function that may only run on one
// strand (its state has no lock because the strand serialises it) starts
// with VRL_ASSERT_ON_STRAND(strand). Debug builds and sanitizer builds
// check it and stop the process with a message naming the strand; release
// builds compile it out.

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VRL_STRAND_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRL_STRAND_CHECKS 1
#endif
#endif

namespace vrl {

// Logs "<function> must run on <strand>" and aborts.
[[noreturn]] void strandAssertFailed(const char* strand, const char* function, const char* file, int line);

}  // namespace vrl

namespace vrl {

// The strand that owns some state, as a capability of the thread-safety
// analysis: members written only on that strand are
// VRL_GUARDED_BY(checker), and a function that runs on the strand starts
// with VRL_RUN_ON(checker). The analysis then refuses any access from a
// function that does not, and debug and sanitizer builds check at run time
// that the function really runs on the strand. The strand must outlive the
// checker (both are usually members of the same owner).
template <class Strand>
class VRL_CAPABILITY("strand") StrandChecker {
public:
    StrandChecker(const Strand& strand, const char* name) : strand_(strand), name_(name) {}
    StrandChecker(const StrandChecker&) = delete;
    StrandChecker& operator=(const StrandChecker&) = delete;

    bool isCurrent() const { return strand_.running_in_this_thread(); }

    void assertCurrent(const char* function, const char* file, int line) const VRL_ASSERT_CAPABILITY(this) {
#if defined(VRL_STRAND_CHECKS)
        if (!isCurrent()) strandAssertFailed(name_, function, file, line);
#else
        (void)function;
        (void)file;
        (void)line;
#endif
    }

private:
    const Strand& strand_;
    const char* name_;
};

}  // namespace vrl

#define VRL_RUN_ON(checker) (checker).assertCurrent(static_cast<const char*>(__func__), __FILE__, __LINE__)

#if defined(VRL_STRAND_CHECKS)
#define VRL_ASSERT_ON_STRAND(strand)                                                             \
    do {                                                                                         \
        if (!(strand).running_in_this_thread())                                                  \
            ::vrl::strandAssertFailed(#strand, static_cast<const char*>(__func__), __FILE__, __LINE__); \
    } while (false)
#else
#define VRL_ASSERT_ON_STRAND(strand) ((void)0)
#endif
