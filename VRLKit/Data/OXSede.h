#pragma once
// Serialiser of one data-channel command type.

#include <memory>
#include <vector>

#include "VRLSdwan/Utils/shared_buffer.h"

template <class T>
class OXSede {
public:
    // The command's bytes; empty on failure.
    virtual shared_const_buffer serialize(const T& command) = 0;
    // True, with `out` filled, when the bytes hold a command.
    virtual bool deserialize(shared_const_buffer data, std::unique_ptr<T>& out) = 0;
    virtual ~OXSede() = default;
};
