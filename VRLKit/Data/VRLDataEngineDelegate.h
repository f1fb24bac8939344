#pragma once
// The call manager's side of the data engine: the application's own
// commands and data (frame types 200 and 201), on the transport's thread.

#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLDataFrameContext;

class VRLDataEngineDelegate {
public:
    virtual void onDataReceived(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context,
                                long long from) = 0;
    virtual ~VRLDataEngineDelegate() = default;
};
