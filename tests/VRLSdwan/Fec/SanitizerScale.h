#pragma once
// Sanitizer builds run the same cases on smaller sizes: the suite must stay
// within seconds there too.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
