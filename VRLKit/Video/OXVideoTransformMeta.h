#pragma once
// The video transform (mirroring and a 3 by 3 matrix) in force for one
// member's video. The engine keeps one for the local user and one per
// incoming session and fills them from transform commands that travel over
// the data channel; the pipeline only carries a shared reference with each
// frame.

#include <array>
#include <cstdint>
#include <string>

struct OXVideoTransformMeta {
    static constexpr size_t kMatrixSize = 9;

    // 1 while no transform is in force; a new meta is inactive until a
    // command fills it.
    uint8_t inactive = 1;
    bool mh = false;      // mirrored horizontally
    bool mv = false;      // mirrored vertically
    bool matrix = false;  // the command carried a matrix
    // m00 to m22, row by row; the identity until a command sets it.
    std::array<float, kMatrixSize> m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};

    bool isActive() const { return inactive == 0; }
    void setActive(bool on) { inactive = on ? 0 : 1; }
};

// A transform command: the same ten values, then who issued it ("opuid"),
// whose video it transforms ("tuid") and the operation ("op": "change",
// "confirm", "repeat", "reset" or "cancel").
struct OXVideoTransformMetaCommand {
    uint8_t inactive = 1;
    bool mh = false;
    bool mv = false;
    bool matrix = false;
    std::array<float, OXVideoTransformMeta::kMatrixSize> m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    int64_t opuid = 0;
    int64_t tuid = 0;
    std::string op;

    // The command carrying a meta's ten values.
    static OXVideoTransformMetaCommand fromMeta(const OXVideoTransformMeta& meta, int64_t opuid, int64_t tuid,
                                                std::string op) {
        OXVideoTransformMetaCommand c;
        c.inactive = meta.inactive;
        c.mh = meta.mh;
        c.mv = meta.mv;
        c.matrix = meta.matrix;
        c.m = meta.m;
        c.opuid = opuid;
        c.tuid = tuid;
        c.op = std::move(op);
        return c;
    }
    // Copies the ten values into a meta.
    void copyValuesTo(OXVideoTransformMeta& meta) const {
        meta.inactive = inactive;
        meta.mh = mh;
        meta.mv = mv;
        meta.matrix = matrix;
        meta.m = m;
    }
};
