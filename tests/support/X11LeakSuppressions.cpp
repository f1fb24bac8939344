// Suites whose X servers die, stall or are cut while connections are made
// leave X library memory behind on purpose or through the libraries
// themselves: a connection whose server went away, or was cut for answering
// nothing, while it was being made is given up with its memory (Xlib
// left it in the middle of a call), with libXext's half-added entry for it;
// and libXrandr frees its per-display data at close only when the server
// had answered its extension query, so a connection lost during its RandR
// set-up keeps it. Their allocation stacks end inside the X libraries (built
// without frame pointers), so only those libraries are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libX11.so\nleak:libxcb.so\nleak:libXext.so\nleak:libXrandr.so\n";
}
