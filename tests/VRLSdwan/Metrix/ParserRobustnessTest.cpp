// Every parser of peer bytes under random, truncated and corrupted input.
// The suite runs a short seeded loop; fuzz/metrix runs the long one.
#include <gtest/gtest.h>

#include <random>

#include "tests/VRLSdwan/Metrix/MetrixParserFuzz.h"

namespace {

TEST(MetrixParsers, RandomAndMutatedInputNeverReadsOutOfBounds) {
    std::mt19937 rnd(4242);
    metrixfuzz::Context ctx;
    for (int i = 0; i < 20000; ++i) {
        const auto input = metrixfuzz::randomInput(rnd);
        metrixfuzz::runAllParsers(ctx, input.data(), input.size());
    }
    SUCCEED();
}

TEST(MetrixParsers, TruncatedValidItemsAreRefusedOrParsedWholly) {
    metrixfuzz::Context ctx;
    for (const auto& valid : metrixfuzz::validSamples()) {
        for (size_t cut = 0; cut <= valid.size(); ++cut) metrixfuzz::runAllParsers(ctx, valid.data(), cut);
    }
    SUCCEED();
}

}  // namespace
