/*
 * Hands out the version as a string literal, valid for the process's lifetime.
 */
#include "OXKit/OXKitVersion.h"

namespace OXKitVersion {
const char* sdkVersion() { return "0.1.0"; }
}  // namespace OXKitVersion
