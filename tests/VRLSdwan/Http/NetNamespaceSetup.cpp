// Every test process of this folder runs in a network namespace of its own,
// entered before any thread starts: nothing it does can leave the machine,
// and its servers may bind port 80 and any 127.0.0.0/8 address.
#include "tests/support/TestNetNamespace.h"

namespace {
[[maybe_unused]] const bool kIsolated = vrltest::enterPrivateNetNamespace();
}  // namespace
