#pragma once
// Whether an X server answers the opening of a connection in time. Xlib's
// own connect waits for the server's first answer without bound, and holds
// its process-wide lock meanwhile, so every other connect of the process
// waits with it: a server that accepts connections and then says nothing (a
// stopped or hung one) would hold them all for as long as it stays silent.
// The probe makes a connection of its own, sends the opening bytes of the
// X protocol and waits for any answer (an accepted or a refused opening
// alike), then closes it.

#include <chrono>
#include <string>

namespace vrl {
namespace platform {

class XServerProbe {
public:
    // True when the server that `name` (empty: $DISPLAY) names took the
    // connection and answered nothing within `bound`. False when it
    // answered, and when it cannot be reached or the name not read: Xlib's
    // own connect then fails at once by itself.
    static bool silentFor(const std::string& name, std::chrono::milliseconds bound);
};

}  // namespace platform
}  // namespace vrl
