#pragma once
// What a whiteboard needs of the call manager: registration of the
// whiteboard with the call's data engine, and that engine for sending. The
// call manager's public interface implements it, so the data module does not
// depend on call control.

#include <memory>

class VRLAbstractWhiteboard;
class VRLDataEngine;

class VRLWhiteboardHost {
public:
    // Forward to the data engine's registration when there is an engine.
    virtual void registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) = 0;
    virtual void unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) = 0;
    // The engine the whiteboard sends through; empty when there is none.
    virtual std::shared_ptr<VRLDataEngine> getDataEngine() = 0;
    virtual ~VRLWhiteboardHost() = default;
};
