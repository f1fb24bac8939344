// Shared main of every test executable.
#include <gtest/gtest.h>

#include "tests/support/TestDataDir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vrltest::removeDataDirsAtExit();
    return RUN_ALL_TESTS();
}
