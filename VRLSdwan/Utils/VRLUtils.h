#pragma once
// Small process helpers shared by every subsystem: the fast random generator,
// thread naming, sleeping, paths and process facts.

#include <cstdint>
#include <string>

// VRLUtils is defined in VRLUtils.cpp and VRLUtilsThread.cpp.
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
    static bool set_thread_name(const char* name, const void* thread = nullptr);
    // The full name given to the calling thread through set_thread_name.
    static const std::string& thread_name();
    // The name the kernel shows for a thread named `name` (at most 15 bytes).
    static std::string os_thread_name(const std::string& name);

    // Suspends the calling thread for `ms` milliseconds.
    static void msleep(long ms);

    // Full path of the running executable; empty when it cannot be read.
    static std::string find_executable();
    // The executable's folder up to and including its last "/"; empty when
    // the path has no "/".
    static std::string find_exe_dirpath();
    // Lower-case hexadecimal text, two characters per byte; empty for a null
    // pointer or a length that is not positive.
    static std::string bin_to_hex_shared(const unsigned char* bytes, int length);
    // True when `path` can be opened as a directory.
    static bool is_dir(const std::string& path);
    // Creates every missing folder before each "/" of `path` (mode 0700); the
    // part after the last "/" is not created, so folder paths end in "/".
    // True when every folder exists afterwards.
    static bool create_dir(const std::string& path);
    static int get_process_id();
    // The executable's file name (the kernel's own process name is cut at 15
    // bytes); "process" when it cannot be read.
    static std::string find_process_name();
};
