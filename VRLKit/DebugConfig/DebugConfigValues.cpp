/*
 * Looks up typed values in a JSON document and moves such documents to and from disk. The readers
 * share find and return the fallback for a missing key; for a value of the wrong type they also
 * set typeError, which leaves the logging to the caller. Loading and saving report failure by
 * returning false.
 */
#include "DebugConfigValues.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"

namespace vrl {
namespace debugconfig {
namespace {

constexpr int kSaveIndent = 4;

// The pointer refers into `doc` and is valid only while the document is unchanged.
const nlohmann::json* find(const nlohmann::json& doc, const std::string& key) {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

bool has(const nlohmann::json& doc, const std::string& key) { return find(doc, key) != nullptr; }

// Sets typeError but does not clear it, so the caller must start it at false; the other readers do
// the same.
bool readBool(const nlohmann::json& doc, const std::string& key, bool fallback, bool& typeError) {
    const nlohmann::json* v = find(doc, key);
    if (v == nullptr) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    typeError = true;
    return fallback;
}

int readInt(const nlohmann::json& doc, const std::string& key, int fallback, bool& typeError) {
    const nlohmann::json* v = find(doc, key);
    if (v == nullptr) return fallback;
    // Tested first because is_number_integer is true for unsigned values as well. Only the low 32
    // bits stay: 4294967297 reads as 1.
    if (v->is_number_unsigned()) return static_cast<int>(static_cast<uint32_t>(v->get<uint64_t>()));
    if (v->is_number_integer()) return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v->get<int64_t>())));
    if (v->is_number_float()) {
        // -2.7 becomes -2. Converting a double outside the range of int is undefined, so NaN and
        // both bounds are handled before the cast: 3e9 gives INT_MAX.
        const double t = std::trunc(v->get<double>());
        if (std::isnan(t)) return 0;
        if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
        if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
        return static_cast<int>(t);
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    typeError = true;
    return fallback;
}

std::string readString(const nlohmann::json& doc, const std::string& key, const std::string& fallback,
                       bool& typeError) {
    const nlohmann::json* v = find(doc, key);
    if (v == nullptr) return fallback;
    if (v->is_string()) return v->get<std::string>();
    typeError = true;
    return fallback;
}

// `out` is written only on success, so a failed load leaves the caller's document alone.
bool loadFile(const std::string& path, nlohmann::json& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json parsed;
    std::string why;
    if (!VRLJsonGuard::parse(text, parsed, &why)) {
        VRL_LOGE("load config file error - %s", why.c_str());
        return false;
    }
    if (!parsed.is_object()) return false;
    out = std::move(parsed);
    return true;
}

bool saveFile(const std::string& path, const nlohmann::json& doc) {
    // The text is built before the file is opened, since opening truncates it; a failed dump
    // leaves the old contents in place.
    std::string text;
    try {
        // Replace invalid UTF-8 instead of failing on text that came from outside.
        text = doc.dump(kSaveIndent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        VRL_LOGE("save config file error - %s", e.what());
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text << '\n';
    // Pushes buffered bytes out so that a write error shows in the state returned below.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace debugconfig
}  // namespace vrl
