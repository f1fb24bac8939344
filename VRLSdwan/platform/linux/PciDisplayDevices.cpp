/*
 * Lists the machine's display adapters by scanning the PCI device directory in sysfs and naming
 * each one from the PCI ID database. Each device directory supplies a class, a vendor and a device
 * number; the class selects the adapters, and the two IDs are looked up in the database text. An
 * adapter the database cannot name is still listed, by its numeric IDs. The database is read again
 * for each adapter.
 */
#include "VRLSdwan/platform/linux/PciDisplayDevices.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace vrl {
namespace platform {

const char* const kSysPciDevicesDir = "/sys/bus/pci/devices";

namespace {

// sysfs "class" holds 0xCCSSPP; the base class 0x03 is "display controller".
constexpr unsigned long kClassShift = 16;
constexpr unsigned long kDisplayBaseClass = 0x03;
constexpr size_t kSysfsValueCap = 64;
constexpr unsigned kIdDigits = 4;
constexpr unsigned kMaxPciId = 0xFFFF;

// strtoul accepts the 0x prefix and stops at the newline, so "0x10de\n" gives 0x10de. Text that
// does not start with a number gives none, which keeps it apart from a real zero.
std::optional<unsigned long> readHex(const std::string& path) {
    const auto text = readSmallFile(path, kSysfsValueCap);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    if (end == text->c_str()) return std::nullopt;
    return value;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One "XXXX  Name" line of the PCI ID database.
struct IdLine {
    unsigned id = 0;
    std::string name;
};

// "XXXX  Name" at `offset`: the ID and the name after the two spaces.
std::optional<IdLine> splitIdLine(const std::string& line, size_t offset) {
    // This length check keeps the digit reads below inside the line: a device line, with offset 1,
    // needs at least 7 characters.
    if (line.size() < offset + kIdDigits + 2) return std::nullopt;
    for (unsigned i = 0; i < kIdDigits; ++i)
        if (!isHexDigit(line[offset + i])) return std::nullopt;
    IdLine out;
    out.id = static_cast<unsigned>(std::strtoul(line.substr(offset, kIdDigits).c_str(), nullptr, 16));
    size_t b = line.find_first_not_of(" \t", offset + kIdDigits);
    if (b == std::string::npos) return std::nullopt;
    out.name = line.substr(b);
    while (!out.name.empty() && (out.name.back() == '\r' || out.name.back() == ' ')) out.name.pop_back();
    if (out.name.empty()) return std::nullopt;
    return out;
}

// Four digits with leading zeros for each ID: vendor 0x10de and device 0x5 give "10de:0005".
std::string hexId(unsigned vendor, unsigned device) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%04x:%04x", vendor & kMaxPciId, device & kMaxPciId);
    return buf;
}

}  // namespace

std::vector<std::string> defaultPciIdsPaths() {
    return {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids", "/usr/share/pci.ids"};
}

// Scans for the vendor line first, then compares only the device lines beneath it, because device
// numbers repeat between vendors. The result joins both names with a space; it is empty when
// either ID is not found.
std::string pciDeviceName(unsigned vendor, unsigned device, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        std::ifstream in(path);
        if (!in) continue;
        // Vendor lines start in column 0, their devices follow indented by one
        // tab, subsystems by two; "C xx" class lists end the vendor part.
        std::string line, vendorName;
        bool inVendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == 'C' && line.size() > 1 && line[1] == ' ') break;
            if (line[0] != '\t') {
                if (inVendor) break;  // the vendor's device list ended
                const auto entry = splitIdLine(line, 0);
                if (entry && entry->id == vendor) {
                    inVendor = true;
                    vendorName = entry->name;
                }
                continue;
            }
            // Skips devices of other vendors, and the two-tab subsystem lines, which would
            // otherwise be taken for devices.
            if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
            const auto entry = splitIdLine(line, 1);
            if (entry && entry->id == device) return vendorName + " " + entry->name;
        }
        return std::string();  // only the first readable database is asked
    }
    return std::string();
}

std::vector<std::string> listDisplayDevices(const std::string& devicesDir, const std::vector<std::string>& pciIdsPaths) {
    std::vector<std::string> addresses;
    // A directory that cannot be opened leaves the list empty, and so the result.
    if (DIR* dir = opendir(devicesDir.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            addresses.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order; sorting by PCI address keeps the adapters in the same order from
    // call to call.
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> out;
    for (const auto& addr : addresses) {
        const std::string base = devicesDir + "/" + addr + "/";
        const auto cls = readHex(base + "class");
        // The shift drops subclass and interface: 0x030000 and 0x030200 both give 0x03 and pass,
        // while 0x020000 gives 0x02 and is skipped.
        if (!cls || (*cls >> kClassShift) != kDisplayBaseClass) continue;
        const auto vendorRead = readHex(base + "vendor");
        const auto deviceRead = readHex(base + "device");
        if (!vendorRead || !deviceRead) continue;
        const unsigned long vendor = *vendorRead, device = *deviceRead;
        // Checked before the casts and the masks in hexId, which could otherwise cut an oversized
        // value down to some other valid ID.
        if (vendor > kMaxPciId || device > kMaxPciId) continue;
        std::string name = pciDeviceName(static_cast<unsigned>(vendor), static_cast<unsigned>(device), pciIdsPaths);
        out.push_back(name.empty() ? hexId(static_cast<unsigned>(vendor), static_cast<unsigned>(device)) : name);
    }
    return out;
}

}  // namespace platform
}  // namespace vrl
