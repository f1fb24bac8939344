#pragma once
// Small process helpers shared by every subsystem: the fast random generator,
// thread naming, sleeping, paths and process facts.

#include <cstdint>
#include <string>

class VRLUtils {
public:
    // Next xorshift32 value of the process-wide generator (see vrl::Random).
    static uint32_t fastRandom();
    // Reseeds the generator from the system's random source; never leaves it 0.
    static uint32_t fastRandomResetSeed();

    // Names the calling thread when `thread` is null and returns true; with a
    // non-null handle it names nothing and returns false. Linux keeps at most
    // 15 bytes: a longer name becomes its first 7 bytes, "~" and its last 7.
    // The full name stays readable through thread_name().
    static bool set_thread_name(const char* name, void* thread = nullptr);
    // The full name given to the calling thread through set_thread_name.
    static const std::string& thread_name();
    // The name the kernel shows for a thread named `name` (at most 15 bytes).
    static std::string os_thread_name(const std::string& name);

    // Suspends the calling thread for `ms` milliseconds.
    static void msleep(long ms);
};
