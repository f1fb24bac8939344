#pragma once
// One whiteboard action: a JSON object with seven standard integer keys
// beside any keys of the application, followed by an optional binary tail.
//
// Wire form (big-endian): a 16-bit length L, L bytes of compact JSON text
// with its keys in ascending order, then the tail. The standard keys are laid
// over the application's object as a JSON merge patch (RFC 7396): they
// replace equal keys, other keys stay, and a value that is not an object
// gives way to the standard keys alone.
//
// Received commands come from other members: their JSON passes the depth
// guard, and a text that does not parse or a standard key that is not an
// integer of its field's range refuses the whole command.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLWhiteboardCommand {
public:
    // Longest JSON text the 16-bit length field can announce.
    static constexpr size_t kMaxJsonBytes = 0xFFFF;
    static constexpr size_t kLengthBytes = 2;

    // Defaults of the standard keys; the timestamp is server-aligned now.
    VRLWhiteboardCommand();

    // The wire form; empty when the JSON text would not fit the length field.
    shared_const_buffer toData() const;
    // A command from the wire form, or empty (with a warning) when the bytes
    // are short, the text is not JSON or a standard key is not a fitting
    // integer. Never throws.
    static std::shared_ptr<VRLWhiteboardCommand> initWithData(const shared_const_buffer& data);

    // The JSON text of the wire form (compact, keys sorted, invalid UTF-8 in
    // the application's strings replaced by U+FFFD).
    std::string toString() const;
    // Parses `text` into this command: the JSON object becomes the parsed
    // value and each standard key present sets its field. False, with the
    // command unchanged, when the text is refused. Never throws.
    bool readFromString(const std::string& text);

    // The seven standard keys alone, from the fields.
    nlohmann::json standardKeys() const;
    // The application's object with the standard keys laid over it.
    nlohmann::json standardJson() const;
    // The RFC 7396 merge applied to lay the standard keys over the object.
    static void mergePatch(nlohmann::json& target, const nlohmann::json& patch);

    std::vector<uint8_t> binaryData;
    int32_t c = 0;
    int32_t et = 1;
    int32_t wbid = 0;
    int32_t pageid = 0;
    int32_t eid = 0;
    int64_t sender = 0;
    int64_t ts = 0;
    int32_t eoe = 0;
    nlohmann::json jsonObject;
};

// The JSON library's conversions for the type: to_json gives the object of
// the wire form (standardJson), from_json reads like readFromString but
// throws the library's type_error or out_of_range for a standard key that is
// not an integer of its field's range.
void to_json(nlohmann::json& j, const VRLWhiteboardCommand& cmd);
void from_json(const nlohmann::json& j, VRLWhiteboardCommand& cmd);
