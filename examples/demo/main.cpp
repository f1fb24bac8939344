// Demonstration of what the kit does so far: it starts the dispatch pool,
// runs work on its queues and timers, runs the FEC self-tests and, given
// relays ("--relay host:port,key" as often as needed, as scripts/demo.sh
// passes those of the loopback test service), carries a call's media
// between two facades of this process and one call signal between them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "examples/demo/DemoMediaPath.h"
#include "OXKit/assembly/KitDevices.h"
#include "OXKit/OXKitVersion.h"
#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Fec/VRLRaptorTest.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> relays;
    std::string dataDir = "/tmp/vrl_demo/";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string value = argv[i + 1];
        if (std::strcmp(argv[i], "--relay") == 0) {
            const size_t comma = value.find(',');
            relays.emplace_back(value.substr(0, comma), comma == std::string::npos ? "" : value.substr(comma + 1));
        } else if (std::strcmp(argv[i], "--data-dir") == 0) {
            dataDir = value.back() == '/' ? value : value + "/";
        }
    }
    std::printf("kit %s\n", OXKitVersion::sdkVersion());
    VRLDispatch& d = VRLDispatch::sharedInst();
    d.init(-1);
    std::printf("dispatch pool: %zu threads\n", d.threadCount());

    std::atomic<int> done{0};
    const int64_t start = vrl::KitClock::steadyMs();
    d.scheduleOnQueue(d.SerialQ, [&] { ++done; }, 50);
    d.runOnMainQueue([&] { ++done; });
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("main queue and a 50 ms timer ran in %lld ms\n",
                static_cast<long long>(vrl::KitClock::steadyMs() - start));

    // The FEC codec's self-tests: round trips with about half of the source
    // symbols lost.
    const VRLRaptorTest::Summary fec = VRLRaptorTest::runSelfTests(20);
    std::printf("FEC self-tests: %d round trips, %d failed, %d wrong\n", fec.roundTrips, fec.failures,
                fec.mismatches);
    // The device side of the composition (the kit object will own it): the
    // device manager, installed as the cameras' catalog for capture and
    // linked to each stack's audio engine by the assembly.
    KitDevices devices(dataDir);
    std::printf("devices: %zu cameras, %zu microphones, %zu speakers\n",
                devices.cameraCatalog()->updateDeviceInfoList().size(), devices.manager()->getMicrophoneList().size(),
                devices.manager()->getSpeakerList().size());
    int media = 0;
    if (!relays.empty()) media = runDemoMediaPath(relays, dataDir);
    flush_fn_log();
    return fec.failures || fec.mismatches || media ? 1 : 0;
}
