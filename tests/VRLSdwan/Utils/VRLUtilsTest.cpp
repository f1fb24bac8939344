#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/TestDataDir.h"

namespace {

TEST(VRLUtils, ExecutablePathFolderAndProcessName) {
    const std::string exe = VRLUtils::find_executable();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    const std::string dir = VRLUtils::find_exe_dirpath();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(VRLUtils::is_dir(dir));
    // The process name is the executable's file name, longer than the 15
    // bytes the kernel keeps for its own name of the process.
    EXPECT_EQ(VRLUtils::find_process_name(), "test_vrlsdwan_utils");
    EXPECT_EQ(dir + VRLUtils::find_process_name(), exe);
    EXPECT_EQ(VRLUtils::get_process_id(), static_cast<int>(getpid()));
}

TEST(VRLUtils, BinToHex) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xFF};
    EXPECT_EQ(VRLUtils::bin_to_hex_shared(bytes, 4), "00ab0fff");
    EXPECT_EQ(VRLUtils::bin_to_hex_shared(bytes, 0), "");
    EXPECT_EQ(VRLUtils::bin_to_hex_shared(bytes, -3), "");
    EXPECT_EQ(VRLUtils::bin_to_hex_shared(nullptr, 4), "");
}

TEST(VRLUtils, CreateDirMakesEveryFolderBeforeASlash) {
    vrltest::TestDataDir tmp;
    const std::string base = tmp.path();

    EXPECT_TRUE(VRLUtils::create_dir(""));
    EXPECT_TRUE(VRLUtils::create_dir(base + "a/b/c/"));
    EXPECT_TRUE(VRLUtils::is_dir(base + "a/b/c"));
    struct stat st {};
    ASSERT_EQ(stat((base + "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a trailing slash the last component is not made.
    EXPECT_TRUE(VRLUtils::create_dir(base + "x/y/last"));
    EXPECT_TRUE(VRLUtils::is_dir(base + "x/y"));
    EXPECT_FALSE(VRLUtils::is_dir(base + "x/y/last"));

    // An existing path is fine and changes nothing.
    EXPECT_TRUE(VRLUtils::create_dir(base + "a/b/c/"));

    // A file in the way: false, and nothing is made below it.
    ASSERT_TRUE(vrltest::writeFile(base + "file", "x"));
    EXPECT_FALSE(VRLUtils::is_dir(base + "file"));
    EXPECT_FALSE(VRLUtils::create_dir(base + "file/sub/deeper/"));
    EXPECT_FALSE(VRLUtils::is_dir(base + "file/sub"));
}

}  // namespace
