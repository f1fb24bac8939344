#pragma once
// What a whiteboard sends through: the data engine gives each registered
// whiteboard a weak reference to itself under this interface.

#include <memory>

class VRLAbstractWhiteboard;
class VRLWhiteboardCommand;

class VRLWhiteboardDelegate {
public:
    // To every member of the call.
    virtual void sendCommand(std::shared_ptr<VRLAbstractWhiteboard> whiteboard,
                             std::shared_ptr<VRLWhiteboardCommand> command) = 0;
    // To the member `to` only.
    virtual void sendCommand(std::shared_ptr<VRLAbstractWhiteboard> whiteboard,
                             std::shared_ptr<VRLWhiteboardCommand> command, long long to) = 0;
    virtual ~VRLWhiteboardDelegate() = default;
};
