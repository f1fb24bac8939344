// Stand-ins for the fuzz target: the default machine figures, so the target
// needs only the metrics' wire-format library.
#include <memory>

#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"
#include "tests/VRLSdwan/Metrix/NeutralDevice.h"

std::shared_ptr<MetrixDeviceFacts> MetrixDeviceFacts::current() {
    static auto device = std::make_shared<NeutralDevice>();
    return device;
}
void MetrixDeviceFacts::installForTesting(std::shared_ptr<MetrixDeviceFacts>) {}
