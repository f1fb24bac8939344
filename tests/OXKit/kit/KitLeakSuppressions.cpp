// SDL's audio start (the kit's audio back-end) looks for the session bus
// through libdbus, which leaves a read buffer of its own behind (seen in the
// case that runs an X server); it is not ours to free. Only that library is
// excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
