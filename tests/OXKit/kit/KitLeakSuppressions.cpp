// SDL's audio start (the kit's audio back-end) looks for the session bus
// through libdbus, which leaves a read buffer of its own behind (seen in the
// case that runs an X server); it is not ours to free. SDL's PulseAudio
// back-end leaves the operations of its device-change callbacks behind when
// the server's sinks and sources come and go under it (the sound-server
// cases; their stacks run from SDL's hot-plug thread into libpulse, which is
// built without frame pointers, so the leak checker's stack ends in
// libpulse). The kit's own PulseAudio client is checked in the device
// suite, which excuses nothing. Only those libraries are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libpulse.so\n"; }
