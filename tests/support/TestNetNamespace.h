#pragma once
// Moves the test process into a network namespace of its own with only the
// loopback interface up. Inside it nothing can reach another machine (a
// name the system resolver does not know fails at once instead of asking
// the configured name server), and servers may bind any 127.0.0.0/8 address
// and privileged ports such as 80 and 8080 without clashing with anyone.
//
// Call it before the process starts threads (children started later inherit
// the namespace), e.g. from a namespace-scope initialiser of the test file:
//   const bool kIsolated = vrltest::enterPrivateNetNamespace();
// It needs CAP_SYS_ADMIN (root); tests that rely on it skip when it failed.

namespace vrltest {

// True when the process now runs in its own namespace with loopback up.
// Later calls return the first call's result.
bool enterPrivateNetNamespace();
bool inPrivateNetNamespace();

}  // namespace vrltest
