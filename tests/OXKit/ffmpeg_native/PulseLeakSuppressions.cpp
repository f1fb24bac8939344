// SDL's sound-server driver leaves some of libpulse's own allocations behind
// when a device closes or the process ends; they are not ours to free. Only
// that library is excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so\n"
           "leak:libpulse-simple.so\n";
}
