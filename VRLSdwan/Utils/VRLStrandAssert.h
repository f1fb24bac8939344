#pragma once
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

#if defined(VRL_STRAND_CHECKS)
#define VRL_ASSERT_ON_STRAND(strand)                                                             \
    do {                                                                                         \
        if (!(strand).running_in_this_thread())                                                  \
            ::vrl::strandAssertFailed(#strand, static_cast<const char*>(__func__), __FILE__, __LINE__); \
    } while (false)
#else
#define VRL_ASSERT_ON_STRAND(strand) ((void)0)
#endif
