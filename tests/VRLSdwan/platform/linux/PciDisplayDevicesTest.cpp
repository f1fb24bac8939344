// The GPU list from a sysfs-shaped fixture tree and a pci.ids fixture.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "VRLSdwan/platform/linux/PciDisplayDevices.h"
#include "tests/support/TestDataDir.h"

namespace {

using vrl::platform::listDisplayDevices;

// Builds one device folder whose files end in a newline, as sysfs attributes do. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void addDevice(const vrltest::TestDataDir& dir, const std::string& addr, const char* cls, const char* vendor,
               const char* device) {
    const std::string d = dir.file("devices/" + addr);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_TRUE(vrltest::writeFile(d + "/class", std::string(cls) + "\n"));
    ASSERT_TRUE(vrltest::writeFile(d + "/vendor", std::string(vendor) + "\n"));
    ASSERT_TRUE(vrltest::writeFile(d + "/device", std::string(device) + "\n"));
}

// Indentation carries the meaning: vendors start at the margin, their devices follow one tab in,
// and subsystems two tabs in. The block starting with C lists classes and looks much the same.
const char* kPciIds =
    "# fixture\n"
    "1234  Other Vendor\n"
    "\t5678  Not This One\n"
    "8086  Intel Corporation\n"
    "\t3e9b  UHD Graphics 630 (Mobile)\n"
    "\t\t1028 0869  Subsystem line, not a device\n"
    "\t5917  UHD Graphics 620\n"
    "10de  NVIDIA Corporation\n"
    "\t1eb8  TU104GL [Tesla T4]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

class PciDisplayDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir makes a single level, so the parent has to exist before the first addDevice.
        ASSERT_EQ(mkdir(dir.file("devices").c_str(), 0700), 0);
        // The top byte of the class decides: 0x030000, 0x030200 and 0x038000 all start with 03 and
        // are listed, while 0x060400 and 0x020000 are not.
        addDevice(dir, "0000:00:02.0", "0x030000", "0x8086", "0x3e9b");  // VGA
        addDevice(dir, "0000:00:01.0", "0x060400", "0x8086", "0x1901");  // a bridge
        addDevice(dir, "0000:01:00.0", "0x030200", "0x10de", "0x1eb8");  // 3D controller
        addDevice(dir, "0000:02:00.0", "0x038000", "0xabcd", "0x00ef");  // unknown to the database
        // It has the same ids as the 3D controller, so a list that ignored the class would show
        // that name twice.
        addDevice(dir, "0000:03:00.0", "0x020000", "0x10de", "0x1eb8");  // network class
        ASSERT_TRUE(vrltest::writeFile(dir.file("pci.ids"), kPciIds));
    }
    vrltest::TestDataDir dir;
};

TEST_F(PciDisplayDevices, ListsDisplayClassNamedFromTheDatabase) {
    // The first path does not exist, so the names have to come from the second.
    auto list = listDisplayDevices(dir.file("devices"), {dir.file("missing.ids"), dir.file("pci.ids")});
    EXPECT_EQ(list, (std::vector<std::string>{"Intel Corporation UHD Graphics 630 (Mobile)",
                                              "NVIDIA Corporation TU104GL [Tesla T4]", "abcd:00ef"}));
}

TEST_F(PciDisplayDevices, WithoutDatabaseNamesAreTheIds) {
    auto list = listDisplayDevices(dir.file("devices"), {dir.file("missing.ids")});
    // Ids are printed in lower case and padded to four digits, hence 00ef.
    EXPECT_EQ(list, (std::vector<std::string>{"8086:3e9b", "10de:1eb8", "abcd:00ef"}));
}

TEST_F(PciDisplayDevices, DamagedEntriesAreSkipped) {
    addDevice(dir, "0000:04:00.0", "0x030000", "garbage", "0x1");
    addDevice(dir, "0000:05:00.0", "", "0x8086", "0x3e9b");
    addDevice(dir, "0000:06:00.0", "0x030000", "0x123456", "0x1");  // out of the 16-bit range
    // The three damaged entries add nothing, so just the fixture's three display devices remain.
    // An empty list of databases is accepted too.
    auto list = listDisplayDevices(dir.file("devices"), {});
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(listDisplayDevices(dir.file("no-such-dir"), {}).empty());
}

TEST(PciDeviceName, LooksUpOnlyInsideTheVendorBlock) {
    vrltest::TestDataDir dir;
    ASSERT_TRUE(vrltest::writeFile(dir.file("pci.ids"), kPciIds));
    EXPECT_EQ(vrl::platform::pciDeviceName(0x8086, 0x5917, {dir.file("pci.ids")}), "Intel Corporation UHD Graphics 620");
    // 5678 stands under vendor 1234, ahead of the 8086 block, so a search by device id alone would
    // find it.
    EXPECT_EQ(vrl::platform::pciDeviceName(0x8086, 0x5678, {dir.file("pci.ids")}), "");  // another vendor's device
    // 1028 does stand inside the 8086 block, but two tabs deep.
    EXPECT_EQ(vrl::platform::pciDeviceName(0x8086, 0x1028, {dir.file("pci.ids")}), "");  // a subsystem line
    // The ids mirror "C 03" and its "00" entry, which a loose reading of the hex digits could take
    // for a vendor and its device.
    EXPECT_EQ(vrl::platform::pciDeviceName(0x0003, 0x0000, {dir.file("pci.ids")}), "");  // class list, not a vendor
}

}  // namespace
