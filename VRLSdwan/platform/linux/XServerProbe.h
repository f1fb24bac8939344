#pragma once
// Whether an X server answers the opening of a connection in time. Xlib's
// own connect waits for the server's first answer without bound, and holds
// its process-wide lock meanwhile, so every other connect of the process
// waits with it: a server that accepts connections and then says nothing (a
// stopped or hung one) would hold them all for as long as it stays silent.
// The probe makes a connection of its own, sends an opening of a protocol
// version no server takes and waits for the refusal (any answer), then
// closes it: never a client, it cannot make the server reset as its last
// client leaves.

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
