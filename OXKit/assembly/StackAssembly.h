#pragma once
// The assembly of the two client stacks this library builds: the kit
// object's (OXKit) and the screen-share client's (ScreenRecorder). Each step
// makes or links a part of the stack and installs this library's back-ends,
// adapters and hooks into the ports the lower modules leave open, recording
// every install in the stack's StackInstalls (so that a check can find a
// forgotten one and the stack's teardown clears what it set). The roots call
// the steps in this order:
//
//   kit object, construction  buildKit (engines, call manager over the
//                             engines' call ports, lip sync, device ports,
//                             FFmpeg's log, the back-ends)
//   kit object, registration  (facade registration) registerKit (device
//                             manager and its links, signal handlers, kit
//                             settings), holdSystemMonitor,
//                             reportConversions
//   screen share, ready       (facade, registration, login) buildShare
//                             (device manager, share engines, call manager),
//                             (delegate) finishShare (UI proxy, signal
//                             handlers, video codecs without a camera)
//   live push, recorder       livePush (per push manager), RecorderKitPorts
//                             (per recorder), recorded into the stack of the
//                             call manager they serve
//
// Every step runs on the root's thread; what it installs is read later on
// the threads of the parts that use it.

#include <memory>
#include <string>

#include "OXKit/assembly/StackInstalls.h"

class KitConversionReports;
class KitDeviceCallManager;
class KitDevices;
class LiveMuexer;
class ScreenRecorderAudioEngine;
class ScreenRecorderVideoEngine;
class SystemMonitor;
class VRLAudioEngine;
class VRLCallManager;
class VRLCallManagerProtocol;
class VRLDataEngine;
class VRLDeviceManager;
class VRLDeviceManagerImpl;
class VRLSdwan;
class VRLUIApplication;
class VRLVideoEngine;

class StackAssembly {
public:
    // The kit object's stack as construction leaves it.
    struct KitStack {
        std::shared_ptr<VRLCallManager> callManager;
        std::shared_ptr<VRLAudioEngine> audio;
        std::shared_ptr<VRLVideoEngine> video;
        // The device manager's view of the call stack, linked at registration.
        std::shared_ptr<KitDeviceCallManager> deviceCallManager;
    };
    // The screen share's stack as ready builds it.
    struct ShareStack {
        std::shared_ptr<VRLDeviceManagerImpl> devices;
        std::shared_ptr<ScreenRecorderAudioEngine> audio;
        std::shared_ptr<ScreenRecorderVideoEngine> video;
        std::shared_ptr<VRLCallManager> callManager;
    };

    // Kit construction over `facade`: the audio, video and data engines, the
    // call manager over them, FFmpeg's log lines into the kit's log, then the
    // back-ends in this order: the SDL audio table (process-wide), the
    // FFmpeg decoder, encoder and camera factories, the external-audio
    // resampler, the decoded and captured frame formats (process-wide), no
    // virtual background, the fallback relays the facade's environment names
    // (process-wide), and the screen capture's hardware-encoding answer.
    static KitStack buildKit(StackInstalls& installs, const std::shared_ptr<VRLSdwan>& facade);

    // Kit registration after the facade registered: the device manager for
    // `dataDir` (also the cameras' catalog), linked with the call manager
    // and both engines, then the call manager's signal handlers and the kit
    // settings the service asked to keep. `deviceCallManager` is made here
    // when construction made none (a kit over a factory's call manager).
    static std::unique_ptr<KitDevices> registerKit(StackInstalls& installs,
                                                   const std::shared_ptr<VRLCallManager>& callManager,
                                                   std::shared_ptr<KitDeviceCallManager>& deviceCallManager,
                                                   const std::string& dataDir);
    // Keeps the process-wide device and display monitor alive in `field`
    // as long as the kit.
    static void holdSystemMonitor(StackInstalls& installs, std::shared_ptr<SystemMonitor>& field);
    // The recorder's conversion and merge reports sent as events of the
    // kit's account over its REST connection, for as long as the returned
    // object lives (a later kit's reporter stays when it goes).
    static std::unique_ptr<KitConversionReports> reportConversions(StackInstalls& installs,
                                                                   const std::shared_ptr<VRLCallManager>& callManager,
                                                                   const std::shared_ptr<VRLSdwan>& facade);

    // Screen share, after its facade registered and its login started: its
    // own device manager for `dataDir`, the share audio engine (screen-record
    // back-end, muted) and video engine (titled `windowTitle`), both linked to
    // the device manager and each other, and the call manager over them.
    // `share` names the client in the log.
    static ShareStack buildShare(StackInstalls& installs, const void* share, const std::shared_ptr<VRLSdwan>& facade,
                                 const std::string& dataDir, const std::string& windowTitle);
    // Screen share, once its delegate is registered: `proxy` as the facade's
    // UI application, the call manager's signal handlers, and the FFmpeg
    // decoder and encoder (no camera: its video is the screen).
    static void finishShare(StackInstalls& installs, const ShareStack& stack, const std::shared_ptr<VRLSdwan>& facade,
                            std::shared_ptr<VRLUIApplication> proxy);

    // A new live push over the kit's call manager and device manager,
    // recorded in the call manager's stack (replacing the previous push's
    // records: the kit keeps the latest).
    static std::shared_ptr<LiveMuexer> livePush(const std::shared_ptr<VRLCallManagerProtocol>& calls,
                                                const std::shared_ptr<VRLDeviceManager>& devices);

    // Stores the FFmpeg decoder and encoder factories into `engine`, and the
    // camera-capture factory when `camera`.
    static void videoCodecs(StackInstalls& installs, const std::shared_ptr<VRLVideoEngine>& engine, bool camera);
    // The same three factories into an engine an application made itself
    // (not part of an assembled stack, so not recorded).
    static void applicationCodecs(const std::shared_ptr<VRLVideoEngine>& engine);
};
