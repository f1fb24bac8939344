#pragma once
// Asks FFmpeg whether a hardware device of one of its types opens on this
// machine, so that no X server that has stopped answering can hold the
// process inside Xlib. Left to itself, FFmpeg opens the X display $DISPLAY
// names for VDPAU, and for VA-API (and QSV, which stands on VA-API) when it
// finds no DRM device; Xlib waits for the server's first answer without
// bound and holds its process-wide lock meanwhile, so every X connection of
// the process would wait for a silent server with it.
// - VA-API and QSV are given the machine's DRM render nodes as their device:
//   where the machine has one, no display is opened for them.
// - A type that needs a display is given it by name, after the kit's answer
//   check on that display; the check's own connection is held across
//   FFmpeg's call, so that the server never sees its last client leave in
//   between. A silent display is not asked at all. Where the device does
//   not open while the check held the server's last place (FFmpeg's connect
//   was then refused, as a connect of the kit's is), it is asked once more
//   with the check let go: the server, at its limit, has other clients.
// A server that answers the opening and only then stops still holds FFmpeg's
// call for as long as it stays silent: ask() runs on a thread that nothing
// else waits for (HardwareDeviceProbe).

#include <functional>
#include <string>
#include <vector>

class HardwareDeviceOpener {
public:
    enum class Outcome {
        kOpens,
        kDoesNotOpen,
        // The display the type needs answered nothing within the check's
        // bounds: nothing is known about the type.
        kDisplaySilent,
    };

    // Asks whether a device of the type opens on the display named, a type
    // that needs one: FFmpeg's call, or a test's in its place (no driver
    // opens on a virtual server).
    using OpensOnDisplay = std::function<bool(int deviceType, const std::string& display)>;

    // With the render nodes found under `driDirectory` and the display
    // `display` names (empty: no display).
    HardwareDeviceOpener(const std::string& driDirectory, std::string display);
    HardwareDeviceOpener(const std::string& driDirectory, std::string display, OpensOnDisplay opensOnDisplay);

    // Blocks for as long as FFmpeg's own call takes.
    Outcome ask(int deviceType);

    const std::string& display() const { return display_; }
    // After kDisplaySilent: what the server did not do, as a log line's words.
    const std::string& whySilent() const { return whySilent_; }
    const std::vector<std::string>& renderNodes() const { return renderNodes_; }

    // The render nodes (renderD<N>) under `driDirectory`, by number.
    static std::vector<std::string> renderNodesIn(const std::string& driDirectory);

private:
    Outcome askOnDisplay(int deviceType);

    std::vector<std::string> renderNodes_;
    std::string display_;
    std::string whySilent_;
    OpensOnDisplay opensOnDisplay_;
};
