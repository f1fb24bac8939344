#pragma once
// The text form of a transform command on the data channel: compact JSON,
// keys in lexicographic order, {"mh","mv","op","opuid","tuid"} and, only
// when the command carries one, "matrix" with the nine members "m00" to
// "m22" (each float widened to double).
//
// Reading is strict: the three identifying members must be there, every
// member must have its kind, numbers must fit their field, and a payload
// longer than any command is refused unread. Remote text reaches the log
// escaped and cut.

#include <cstddef>
#include <memory>

#include <nlohmann/json.hpp>

#include "VRLKit/Data/OXSede.h"
#include "VRLKit/Video/OXVideoTransformMeta.h"

void to_json(nlohmann::json& j, const OXVideoTransformMetaCommand& command);
// Throws the JSON library's errors for a missing member or a wrong kind,
// and std::out_of_range for a number that does not fit its field.
void from_json(const nlohmann::json& j, OXVideoTransformMetaCommand& command);

class OXVideoTransformMetaCommandSede final : public OXSede<OXVideoTransformMetaCommand> {
public:
    // A command with a matrix and the longest operation name is under 400
    // bytes; anything this long is not a command.
    static constexpr size_t kMaxPayloadBytes = 4096;
    // Bytes of a refused payload shown in the log.
    static constexpr size_t kLogPayloadBytes = 256;

    // The command's text; empty (after an error line) when it cannot be
    // written, for example an "op" that is not UTF-8.
    shared_const_buffer serialize(const OXVideoTransformMetaCommand& command) override;
    // On success `out` holds a new command (its leading flag and, without a
    // matrix, its matrix zero); on failure `out` is left as it was.
    bool deserialize(shared_const_buffer data, std::unique_ptr<OXVideoTransformMetaCommand>& out) override;
};
