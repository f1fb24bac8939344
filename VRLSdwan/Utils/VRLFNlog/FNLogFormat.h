#pragma once
// A faster printf for the conversions log lines use (d i u x X c s p % with
// flags "-+ 0", width, precision and the length modifiers hh h l ll z j t).
// It writes exactly what vsnprintf writes; for anything else it reports that
// it cannot, and the caller formats with vsnprintf instead.

#include <cstdarg>
#include <cstddef>

namespace FNLog {

constexpr int kFormatUnsupported = -2;

// Like vsnprintf: writes at most `cap` bytes including the terminating zero
// and returns the length of the whole text; kFormatUnsupported when the format
// needs vsnprintf (`dst` is then undefined). `ap` itself is not consumed.
int FastVFormat(char* dst, size_t cap, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

}  // namespace FNLog
