#pragma once
// Version text of the kit library.

namespace OXKitVersion {
// The kit object's version text.
const char* sdkVersion();
}  // namespace OXKitVersion
