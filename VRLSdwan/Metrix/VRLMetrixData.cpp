/*
 * Stamps each item with its type and the server-aligned creation time; the base wire form is an
 * error that yields an empty buffer.
 */
#include "VRLSdwan/Metrix/VRLMetrixData.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

VRLMetrixData::VRLMetrixData(int32_t itemType) : type(itemType), timestamp(vrl::KitClock::serverMs()) {}

VRLMetrixData::~VRLMetrixData() = default;

shared_const_buffer VRLMetrixData::toData() const {
    VRL_LOGE("SHOULD NOT CALL MetrixData Base class toData(). THIS MUST BE A BUG");
    return shared_const_buffer::EMPTY();
}
