// libx264 keeps the strings of a parameter set that failed to open, and
// libx265 some of its frame-filter buffers, after the encoder is closed;
// neither is ours to free. Only those two libraries are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx264.so\n"
           "leak:libx265.so\n";
}
