// libFuzzer entry: every input goes to every parser of peer bytes.
#include <cstddef>
#include <cstdint>

#include "tests/VRLSdwan/Metrix/MetrixParserFuzz.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        setStdoutLevel(5);  // parsers log every refusal; keep the run's output readable
        return true;
    }();
    (void)quiet;
    static metrixfuzz::Context ctx;
    metrixfuzz::runAllParsers(ctx, data, size);
    return 0;
}
