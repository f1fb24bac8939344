#pragma once
// The machine's graphics adapters: PCI devices of the display class (0x03xx)
// as sysfs lists them, named from the pci.ids database when one is installed.

#include <string>
#include <vector>

namespace vrl {
namespace platform {

// Where the live system keeps the device directories and the name database.
extern const char* const kSysPciDevicesDir;
std::vector<std::string> defaultPciIdsPaths();

// One text per display-class device, in the order of the device addresses:
// "<vendor name> <device name>" when the database names the device, else the
// IDs as "vvvv:dddd" in lower-case hex.
std::vector<std::string> listDisplayDevices(const std::string& devicesDir = kSysPciDevicesDir,
                                            const std::vector<std::string>& pciIdsPaths = defaultPciIdsPaths());

// Looks vendor and device up in the first readable database of `paths`;
// empty when neither is found there.
std::string pciDeviceName(unsigned vendor, unsigned device, const std::vector<std::string>& paths);

}  // namespace platform
}  // namespace vrl
