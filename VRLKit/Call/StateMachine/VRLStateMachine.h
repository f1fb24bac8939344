#pragma once
// A small finite-state machine of named states and events. Built on one
// thread while inactive; activate() (or the first fireEvent) fixes its
// structure. A firing is synchronous: every callback runs on the firing
// thread under the machine's recursive lock, so firings from several threads
// never overlap and a callback may fire a nested event on the same thread.
// The current state may be read from any thread without waiting for a firing.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLEvent;
class VRLState;
class VRLTransition;

extern const std::string VRLErrorDomain;
extern const std::string VRLStateMachineDidChangeStateNotification;
extern const std::string VRLStateMachineDidChangeStateTransitionUserInfoKey;
extern const std::string VRLStateMachineIsImmutableException;

class VRLStateMachine : public std::enable_shared_from_this<VRLStateMachine> {
public:
    using StateMap = std::unordered_map<std::string, std::shared_ptr<VRLState>>;
    using EventMap = std::unordered_map<std::string, std::shared_ptr<VRLEvent>>;
    using StateChangeBlock = std::function<void(std::shared_ptr<VRLTransition>)>;
    using UserInfo = std::shared_ptr<nlohmann::json>;

    // The only way to make a machine: firing needs it owned by a shared pointer.
    static std::shared_ptr<VRLStateMachine> init();
    virtual ~VRLStateMachine();
    VRLStateMachine(const VRLStateMachine&) = delete;
    VRLStateMachine& operator=(const VRLStateMachine&) = delete;

    // ---- building (refused once active) ------------------------------------
    void addState(std::shared_ptr<VRLState> state);
    void addStates(const std::vector<std::shared_ptr<VRLState>>& states);
    void addEvent(std::shared_ptr<VRLEvent> event);
    void addEvents(const std::vector<std::shared_ptr<VRLEvent>>& events);
    void setInitialState(std::shared_ptr<VRLState> state);
    // Allowed at any time.
    void setStateChangeBlock(StateChangeBlock block);

    // Runs `work` under the firing lock: it sees no firing half done, and
    // what it changes is seen whole by the next firing.
    void runLocked(const std::function<void()>& work);
    // The same when the lock is free now (or held by this thread); false,
    // without running `work`, when another thread holds it.
    bool tryRunLocked(const std::function<void()>& work) VRL_NO_THREAD_SAFETY_ANALYSIS;

    // ---- queries (no lock) ----------------------------------------------------
    const StateMap& getStates() const { return states; }
    const EventMap& getEvents() const { return events; }
    std::shared_ptr<VRLState> stateNamed(const std::string& name) const;
    std::shared_ptr<VRLEvent> eventNamed(const std::string& name) const;
    std::shared_ptr<VRLState> getCurrentState() const;
    std::shared_ptr<VRLState> getInitialState() const;
    bool isActive() const { return active.load(); }
    // By name, never by object.
    bool isInState(const std::shared_ptr<VRLState>& state) const;
    bool isInState(const std::string& name) const;
    bool canFireEvent(const std::shared_ptr<VRLEvent>& event) const;
    bool canFireEvent(const std::string& name) const;

    // ---- running ----------------------------------------------------------------
    void activate();
    // Makes `state` current without any callback.
    void setCurrentState(std::shared_ptr<VRLState> state);
    // True when the event fired. A refusal writes "msg" and "reason" into
    // the JSON object `userInfo` points to (a null value becomes an object).
    bool fireEvent(const std::shared_ptr<VRLEvent>& event, UserInfo userInfo);
    bool fireEvent(const std::string& name, UserInfo userInfo);

    // ---- texts ----------------------------------------------------------------------
    std::string description() const;
    // A Graphviz digraph of the states and events.
    std::string getDotDescription() const;

private:
    VRLStateMachine() = default;
    static void refuse(const UserInfo& userInfo, const std::string& reason);
    // One firing or activation runs whole before the next starts: `mutex`
    // serialises them, re-entrantly so a callback may fire the next event.
    void activateLocked() VRL_REQUIRES(mutex);
    bool fireLocked(const std::shared_ptr<VRLEvent>& event, const UserInfo& userInfo) VRL_REQUIRES(mutex);

    StateMap states;
    EventMap events;
    // Read and written through std::atomic_load/atomic_store: the current
    // state is read from other threads while a firing changes it.
    std::shared_ptr<VRLState> initialState;
    std::shared_ptr<VRLState> currentState;
    std::atomic<bool> active{false};
    mutable vrl::Mutex blockMutex_;
    StateChangeBlock stateChangeBlock VRL_GUARDED_BY(blockMutex_);
    vrl::RecursiveMutex mutex;
};
