#pragma once
// The kit's settings as typed keys, made from the declaration in
// KitSettingsTable.h. This is the kit's internal access to its settings; the
// public way to configure the kit stays the setters the declaration names,
// which write through these keys.
//
//   vrl::settings::http::defaultConnectMs.get()   read a process-wide value
//   vrl::settings::http::defaultConnectMs.set(v)  write it (the setters do)
//   vrl::settings::live::ioTimeoutSeconds.initial()  default of a held one
//   vrl::settings::live::ioTimeoutSeconds.admit(v)   its range applied to v
//
// Reads are cheap: a flag or a number is one atomic load, a text or a list
// a copy under the setting's own mutex. A value out of the declared range
// is refused (the setting keeps its value) or clamped, as its row says, and
// a refusal is logged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/KitSettingTypes.h"
#include "VRLSdwan/Utils/KitSettingsTable.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace settings {

enum class Kind { Flag, Number, Text, TextList, UidList, Endpoint, EndpointList, AddressMap };

// What a Number setter does with a value outside [min, max].
enum class OutOfRange {
    Refuse,              // keeps the old value
    Clamp,               // takes the nearest bound
    RefuseLowClampHigh,  // below min: keeps the old value; above max: max
};

template <Kind K>
struct KindOf;
template <>
struct KindOf<Kind::Flag> {
    using Value = bool;
};
template <>
struct KindOf<Kind::Number> {
    using Value = int64_t;
};
template <>
struct KindOf<Kind::Text> {
    using Value = std::string;
};
template <>
struct KindOf<Kind::TextList> {
    using Value = std::vector<std::string>;
};
template <>
struct KindOf<Kind::UidList> {
    using Value = std::vector<int64_t>;
};
template <>
struct KindOf<Kind::Endpoint> {
    using Value = VRLHttpEndpoint;
};
template <>
struct KindOf<Kind::EndpointList> {
    using Value = std::vector<VRLHttpEndpoint>;
};
template <>
struct KindOf<Kind::AddressMap> {
    using Value = VRLFixedAddressMap;
};

template <Kind K>
using ValueOf = typename KindOf<K>::Value;

// The declared default as a value (an Endpoint's default is its port).
template <Kind K>
struct Declared {
    static constexpr ValueOf<K> make(ValueOf<K> v) { return v; }
};
template <>
struct Declared<Kind::Endpoint> {
    static VRLHttpEndpoint make(int port) { return VRLHttpEndpoint{std::string(), port}; }
};

// One row of the declaration, for tests and logs.
struct Descriptor {
    const char* section;
    const char* name;
    Kind kind;
    bool processWide;
    int64_t min;
    int64_t max;
    OutOfRange outOfRange;
    const char* range;
    const char* setters;
    const char* description;
};

// Every row, process-wide ones first, in declaration order.
#define VRL_SETTING_PROCESS_ROW(section, name, kind, def, min, max, policy, range, setters, text) \
    Descriptor{#section, #name, Kind::kind, true, min, max, OutOfRange::policy, range, setters, text},
#define VRL_SETTING_HELD_ROW(section, name, kind, def, min, max, policy, range, setters, text) \
    Descriptor{#section, #name, Kind::kind, false, min, max, OutOfRange::policy, range, setters, text},
inline constexpr Descriptor kDescriptors[] = {VRL_PROCESS_SETTINGS(VRL_SETTING_PROCESS_ROW)
                                                  VRL_HELD_SETTINGS(VRL_SETTING_HELD_ROW)};
#undef VRL_SETTING_PROCESS_ROW
#undef VRL_SETTING_HELD_ROW
inline constexpr size_t kDescriptorCount = sizeof(kDescriptors) / sizeof(kDescriptors[0]);

// Whether a refused value is logged. The logger's own level is refused
// quietly: a record written then would start the logger before its level
// is chosen.
enum class Report { Warn, Quiet };

// Applies a Number row's range to `value`: false when the value is refused,
// else true with `value` possibly clamped.
bool admitNumber(const Descriptor& d, int64_t& value, Report report);

// Storage of one process-wide setting.
template <Kind K>
class Slot {
public:
    explicit Slot(ValueOf<K> v) : value_(std::move(v)) {}
    ValueOf<K> read() const {
        vrl::LockGuard lk(mutex_);
        return value_;
    }
    void write(ValueOf<K> v) {
        vrl::LockGuard lk(mutex_);
        value_ = std::move(v);
    }

private:
    mutable vrl::Mutex mutex_;
    ValueOf<K> value_ VRL_GUARDED_BY(mutex_);
};

template <>
class Slot<Kind::Flag> {
public:
    explicit Slot(bool v) : value_(v) {}
    bool read() const { return value_.load(std::memory_order_relaxed); }
    void write(bool v) { value_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<bool> value_;
};

template <>
class Slot<Kind::Number> {
public:
    explicit Slot(int64_t v) : value_(v) {}
    int64_t read() const { return value_.load(std::memory_order_relaxed); }
    void write(int64_t v) { value_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_;
};

// Row numbers, process-wide rows first.
enum class Id : size_t {
#define VRL_SETTING_ID(section, name, ...) section##_##name,
    VRL_PROCESS_SETTINGS(VRL_SETTING_ID) VRL_HELD_SETTINGS(VRL_SETTING_ID)
#undef VRL_SETTING_ID
};

// The process-wide values, one slot per row, starting at the defaults.
struct Store {
#define VRL_SETTING_SLOT(section, name, kind, def, ...) \
    Slot<Kind::kind> section##_##name{Declared<Kind::kind>::make(def)};
    VRL_PROCESS_SETTINGS(VRL_SETTING_SLOT)
#undef VRL_SETTING_SLOT
};

// Never destroyed: worker threads may still read settings during exit.
Store& store();

// Only numbers have a range; other kinds take any value.
template <Kind K>
bool admit(const Descriptor&, ValueOf<K>&, Report) {
    return true;
}
template <>
inline bool admit<Kind::Number>(const Descriptor& d, int64_t& v, Report report) {
    return admitNumber(d, v, report);
}

template <Kind K, Slot<K> Store::*Member, Id Row, ValueOf<K> (*Default)()>
struct ProcessKey {
    using Value = ValueOf<K>;
    static constexpr const Descriptor& descriptor() { return kDescriptors[static_cast<size_t>(Row)]; }
    Value get() const { return (store().*Member).read(); }
    // False when the value is out of range and refused (with a warning).
    bool set(Value v) const {
        if (!settings::admit<K>(descriptor(), v, Report::Warn)) return false;
        (store().*Member).write(std::move(v));
        return true;
    }
    constexpr Value initial() const { return Default(); }
};

template <Kind K, Id Row, ValueOf<K> (*Default)()>
struct HeldKey {
    using Value = ValueOf<K>;
    static constexpr const Descriptor& descriptor() { return kDescriptors[static_cast<size_t>(Row)]; }
    constexpr Value initial() const { return Default(); }
    // False when `v` is out of range and to be refused; else `v` is what to
    // store (clamped where the row says so).
    bool admit(Value& v, Report report = Report::Warn) const { return settings::admit<K>(descriptor(), v, report); }
};

// The defaults are function templates so that a number's default is a
// constant expression (the logger's level starts as a constant).
#define VRL_SETTING_DEFAULT(section, name, kind, def, ...)   \
    namespace section {                                      \
    namespace declared {                                     \
    template <Kind K = Kind::kind>                           \
    constexpr ValueOf<K> name() {                            \
        return Declared<K>::make(def);                       \
    }                                                        \
    }                                                        \
    }
VRL_PROCESS_SETTINGS(VRL_SETTING_DEFAULT)
VRL_HELD_SETTINGS(VRL_SETTING_DEFAULT)
#undef VRL_SETTING_DEFAULT

#define VRL_SETTING_PROCESS_KEY(section, name, kind, ...)                                              \
    namespace section {                                                                                \
    inline constexpr ProcessKey<Kind::kind, &Store::section##_##name, Id::section##_##name, &declared::name<>> \
        name{};                                                                                        \
    }
VRL_PROCESS_SETTINGS(VRL_SETTING_PROCESS_KEY)
#undef VRL_SETTING_PROCESS_KEY

#define VRL_SETTING_HELD_KEY(section, name, kind, ...)                                    \
    namespace section {                                                                   \
    inline constexpr HeldKey<Kind::kind, Id::section##_##name, &declared::name<>> name{};   \
    }
VRL_HELD_SETTINGS(VRL_SETTING_HELD_KEY)
#undef VRL_SETTING_HELD_KEY

}  // namespace settings
}  // namespace vrl
