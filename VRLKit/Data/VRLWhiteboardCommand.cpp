/*
 * Converts whiteboard commands between their fields and the wire form. Sending runs from toData
 * through toString to standardJson, which lays the current fields over the stored object.
 * Receiving runs from initWithData through readFromString to from_json, which checks the standard
 * keys one by one and then keeps the whole parsed value. The fields therefore win over jsonObject
 * on sending, and changing a standard key in jsonObject alone has no effect on the wire.
 */
#include "VRLKit/Data/VRLWhiteboardCommand.h"

#include <limits>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

using json = nlohmann::json;

// Bytes of a refused text quoted in its warning.
constexpr size_t kQuotedBytes = 64;

// An absent key leaves the field as it was, while a present one must be an integer: null, "5" and
// 3.0 are all refused. For an int32_t field 2147483647 is stored and 2147483648 throws.
template <class T>
void readInteger(const json& j, const char* key, T& field) {
    const auto it = j.find(key);
    if (it == j.end()) return;
    if (!it->is_number_integer()) {
        throw json::type_error::create(302, std::string("\"") + key + "\" is not an integer", &*it);
    }
    // Compare in the wider of the two domains so no value wraps.
    if (it->is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned, so this branch needs only the upper
        // bound; negative ones take the signed path below.
        const auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &*it);
        }
        field = static_cast<T>(v);
        return;
    }
    const auto v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &*it);
    }
    field = static_cast<T>(v);
}

}  // namespace

void to_json(json& j, const VRLWhiteboardCommand& cmd) { j = cmd.standardJson(); }

// Fields are set in order, so a throw at a later key leaves the earlier ones changed;
// readFromString works on a copy for that reason. A value that is not an object sets no field but
// is still stored.
void from_json(const json& j, VRLWhiteboardCommand& cmd) {
    if (j.is_object()) {
        readInteger(j, "c", cmd.c);
        readInteger(j, "et", cmd.et);
        readInteger(j, "wbid", cmd.wbid);
        readInteger(j, "pageid", cmd.pageid);
        readInteger(j, "eid", cmd.eid);
        readInteger(j, "ts", cmd.ts);
        readInteger(j, "eoe", cmd.eoe);
    }
    cmd.jsonObject = j;
}

// A received command without "ts" keeps this time, since from_json leaves absent keys alone.
VRLWhiteboardCommand::VRLWhiteboardCommand() : ts(vrl::KitClock::serverMs()) {}

void VRLWhiteboardCommand::mergePatch(json& target, const json& patch) { target.merge_patch(patch); }

json VRLWhiteboardCommand::standardKeys() const {
    return json{{"c", c}, {"et", et}, {"wbid", wbid}, {"pageid", pageid}, {"eid", eid}, {"ts", ts}, {"eoe", eoe}};
}

// With jsonObject {"c":9,"x":1} and c = 2 the result has c 2, x 1 and the other six standard keys.
// A null in a merge patch would delete a key, but the patch here holds integers only.
json VRLWhiteboardCommand::standardJson() const {
    json merged = jsonObject;
    mergePatch(merged, standardKeys());
    return merged;
}

std::string VRLWhiteboardCommand::toString() const {
    // The application's strings may hold any bytes; a peer must still get
    // valid UTF-8, and dump must not throw on them.
    return standardJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

// Touches neither binaryData nor sender; a caller that reuses a command keeps its old tail.
bool VRLWhiteboardCommand::readFromString(const std::string& text) {
    json parsed;
    std::string why;
    if (!VRLJsonGuard::parse(text, parsed, &why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "whiteboard command text refused (%s): %s", VRLLogText::escape(why).c_str(),
                        VRLLogText::escape(text, kQuotedBytes).c_str());
        return false;
    }
    // Read into a copy so a refused key leaves this command as it was.
    VRLWhiteboardCommand next(*this);
    try {
        from_json(parsed, next);
    } catch (const json::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "whiteboard command key refused: %s", VRLLogText::escape(e.what()).c_str());
        return false;
    }
    *this = std::move(next);
    return true;
}

// The length goes high byte first: 300 bytes of text give 01 2C. The tail has no length of its own
// and simply runs to the end of the frame.
shared_const_buffer VRLWhiteboardCommand::toData() const {
    const std::string text = toString();
    if (text.size() > kMaxJsonBytes) {
        // The length field would wrap and the peer would read the text and
        // tail at the wrong places; such a command is not sent.
        VRL_LOGE("whiteboard command json too long: %zu bytes (at most %zu). Not sent.", text.size(),
                 kMaxJsonBytes);
        return shared_const_buffer();
    }
    std::vector<uint8_t> wire;
    wire.reserve(kLengthBytes + text.size() + binaryData.size());
    wire.push_back(static_cast<uint8_t>(text.size() >> 8));
    wire.push_back(static_cast<uint8_t>(text.size() & 0xFF));
    wire.insert(wire.end(), text.begin(), text.end());
    wire.insert(wire.end(), binaryData.begin(), binaryData.end());
    return shared_const_buffer(wire);
}

// Bytes 00 02 7B 7D AA give jsonLen 2, the text {} and a one-byte tail AA. A frame that ends right
// after the text gives an empty tail.
std::shared_ptr<VRLWhiteboardCommand> VRLWhiteboardCommand::initWithData(const shared_const_buffer& data) {
    if (data.size() < kLengthBytes) {
        VRL_LOG_SAMPLED(VRL_LOGW, "invalid whiteboard message data, %d", static_cast<int>(data.size()));
        return nullptr;
    }
    const uint8_t* b = data.bytes();
    const size_t jsonLen = (static_cast<size_t>(b[0]) << 8) | b[1];
    // Cannot wrap, because shorter data has already returned above.
    const size_t after = data.size() - kLengthBytes;
    if (after < jsonLen) {
        VRL_LOG_SAMPLED(VRL_LOGW, "invalid whiteboard message data, %d jsonLen:%d", static_cast<int>(after),
                        static_cast<int>(jsonLen));
        return nullptr;
    }
    auto cmd = std::make_shared<VRLWhiteboardCommand>();
    try {
        if (!cmd->readFromString(std::string(data.data() + kLengthBytes, jsonLen))) return nullptr;
        cmd->binaryData.assign(b + kLengthBytes + jsonLen, b + data.size());
    } catch (const std::exception& e) {
        // Only allocation can fail here; the frame is dropped like any other
        // malformed one.
        VRL_LOG_SAMPLED(VRL_LOGW, "invalid whiteboard message data, %d: %s", static_cast<int>(after), e.what());
        return nullptr;
    }
    return cmd;
}
