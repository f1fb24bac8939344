#pragma once
// Sanitizer builds run the same cases on smaller sizes and wait longer: the
// suite must stay within seconds there too, and nothing may time out only
// because instrumented code runs several times slower.

#include <chrono>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VRL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRL_TEST_SANITIZED 1
#endif
#endif

#ifdef VRL_TEST_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

#if defined(__SANITIZE_THREAD__)
#define VRL_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRL_TEST_THREAD_SANITIZED 1
#endif
#endif

#ifdef VRL_TEST_THREAD_SANITIZED
constexpr bool kThreadSanitizedBuild = true;
#else
constexpr bool kThreadSanitizedBuild = false;
#endif

namespace vrl::test {

// How much slower sanitized code runs, for time-outs.
constexpr int kSanitizerSlowdown = kSanitizedBuild ? 5 : 1;

// A time-out that holds on a loaded machine under the sanitizers too.
inline std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds timeout) {
    return timeout * kSanitizerSlowdown;
}

// A loop count for a sanitized build: `count` divided by `divisor` there
// (at least 1), unchanged otherwise.
constexpr size_t scaledCount(size_t count, size_t divisor) {
    if (!kSanitizedBuild) return count;
    return count / divisor > 0 ? count / divisor : 1;
}

}  // namespace vrl::test
