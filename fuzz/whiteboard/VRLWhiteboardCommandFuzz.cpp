// libFuzzer entry for the receiving side of whiteboard commands: any payload
// either gives a command or is refused, without an escaping exception or
// unbounded recursion, and an accepted command serialises and reads back to
// the same standard fields. Built only with clang (see run_fuzz.sh).

#include <cstddef>
#include <cstdint>

#include "VRLKit/Data/VRLWhiteboardCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::shared_ptr<VRLWhiteboardCommand> cmd;
    try {
        cmd = VRLWhiteboardCommand::initWithData(shared_const_buffer(data, size));
    } catch (...) {
        __builtin_trap();
    }
    if (!cmd) return 0;
    shared_const_buffer again;
    try {
        again = cmd->toData();
    } catch (...) {
        __builtin_trap();
    }
    // A received text is at most 65535 bytes and the standard keys only add
    // to it, so re-sending can need more room; when it fits it must read back.
    if (again.empty()) return 0;
    const auto back = VRLWhiteboardCommand::initWithData(again);
    if (!back || back->c != cmd->c || back->et != cmd->et || back->wbid != cmd->wbid || back->pageid != cmd->pageid ||
        back->eid != cmd->eid || back->ts != cmd->ts || back->eoe != cmd->eoe || back->binaryData != cmd->binaryData) {
        __builtin_trap();
    }
    return 0;
}
