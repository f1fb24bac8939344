// libFuzzer entry for transform commands a member sends over the data
// channel: any payload either gives a command or is refused without an
// escaping exception, and an accepted command writes and reads back to the
// same values. Built only with clang (see run.sh).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VRLKit/Video/OXVideoTransformMetaCommandSede.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OXVideoTransformMetaCommandSede sede;
    std::unique_ptr<OXVideoTransformMetaCommand> got;
    bool accepted = false;
    try {
        accepted = sede.deserialize(shared_const_buffer(data, size), got);
    } catch (...) {
        __builtin_trap();
    }
    if (!accepted) return 0;
    if (!got) __builtin_trap();
    shared_const_buffer again;
    try {
        again = sede.serialize(*got);
    } catch (...) {
        __builtin_trap();
    }
    // An "op" that is not UTF-8 cannot be written back; everything else must.
    if (again.empty()) return 0;
    std::unique_ptr<OXVideoTransformMetaCommand> back;
    if (!sede.deserialize(again, back) || !back || back->op != got->op || back->opuid != got->opuid ||
        back->tuid != got->tuid || back->mh != got->mh || back->mv != got->mv || back->matrix != got->matrix ||
        (got->matrix && back->m != got->m)) {
        __builtin_trap();
    }
    return 0;
}
