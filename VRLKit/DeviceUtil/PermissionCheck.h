#pragma once
// Camera and microphone permission. This platform has no permission prompt:
// a device the process can open is authorised (3). Values: 0 not determined,
// 1 restricted, 2 denied, 3 authorised; anything else a source reports is
// taken as denied.

#include <functional>
#include <string>

class PermissionCheck {
public:
    static constexpr int kNotDetermined = 0;
    static constexpr int kRestricted = 1;
    static constexpr int kDenied = 2;
    static constexpr int kAuthorized = 3;

    static int hasCameraPermission(bool request);
    static int hasMicphonePermission(bool request);
    static bool accessCamera(const std::string& reason);
    static bool accessMicphone(const std::string& reason);

    // The platform's status (isVideo, request) -> raw value; an empty
    // function puts the built-in answer back.
    using StatusSource = std::function<int(bool isVideo, bool request)>;
    static void setStatusSourceForTesting(StatusSource source);
};
