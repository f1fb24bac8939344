/*
 * Keeps states and events by name, closes registration on activation, and then moves from state to
 * state as events fire. States go in before the events that refer to them. Firing takes the
 * recursive mutex, activates the machine if needed, checks the source states, asks the event's own
 * veto, and runs the callbacks around the change of current state. A refusal is explained in the
 * caller's userInfo. The current and initial states are read and written atomically, so queries
 * need no lock.
 */
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"

#include <utility>

#include "VRLKit/Call/StateMachine/VRLEvent.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachineText.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

const std::string VRLErrorDomain = "com.vrlkit.errors";
const std::string VRLStateMachineDidChangeStateNotification = "VRLStateMachineDidChangeStateNotification";
const std::string VRLStateMachineDidChangeStateTransitionUserInfoKey = "transition";
const std::string VRLStateMachineIsImmutableException = "VRLStateMachineIsImmutableException";

namespace {

const char* const kRefusedMsg = "The event cannot be fired from the current state.";

// Skips an unset callback; invoking an empty std::function would throw.
template <typename Block, typename... Args>
void call(const Block& block, Args&&... args) {
    if (block) block(std::forward<Args>(args)...);
}

std::string nameOf(const std::shared_ptr<VRLState>& state) { return state ? state->name : std::string(); }

}  // namespace

std::shared_ptr<VRLStateMachine> VRLStateMachine::init() {
    // The machine has to be owned by a shared pointer, because fireLocked calls shared_from_this
    // to hand it to the transition.
    return std::shared_ptr<VRLStateMachine>(new VRLStateMachine());
}

VRLStateMachine::~VRLStateMachine() = default;

void VRLStateMachine::addState(std::shared_ptr<VRLState> state) {
    if (active.load()) {
        VRL_LOGE("Cannot set addState when active");
        return;
    }
    if (!state) return;
    const auto found = states.find(state->name);
    if (found != states.end() && found->second) {
        VRL_LOGE("State with name `%s` already exists", state->name.c_str());
        return;
    }
    // The first state added becomes the initial one unless setInitialState has already chosen.
    // This has to come before the next line, which moves the pointer away.
    if (!std::atomic_load(&initialState)) std::atomic_store(&initialState, state);
    states[state->name] = std::move(state);
}

void VRLStateMachine::addStates(const std::vector<std::shared_ptr<VRLState>>& list) {
    if (active.load()) {
        VRL_LOGE("Cannot set addStates when active");
        return;
    }
    // Each state is checked on its own: a duplicate is logged and skipped while the rest are still
    // added.
    for (const auto& state : list) addState(state);
}

void VRLStateMachine::addEvent(std::shared_ptr<VRLEvent> event) {
    if (active.load()) {
        VRL_LOGE("Cannot set addEvent when active");
        return;
    }
    if (!event) {
        VRL_LOGE("Cannot add a `nil` event to the state machine.");
        return;
    }
    const char* const unknown =
        "Cannot add event '%s' to the state machine: the event references a state '%s', which has not been added "
        "to the state machine.";
    // States are matched by name, not by pointer. One unknown name rejects the whole event and
    // leaves the machine unchanged.
    for (const auto& source : event->sourceStates) {
        if (states.find(source.first) == states.end()) {
            VRL_LOGE(unknown, event->name.c_str(), source.first.c_str());
            return;
        }
    }
    if (event->destinationState && states.find(event->destinationState->name) == states.end()) {
        VRL_LOGE(unknown, event->name.c_str(), event->destinationState->name.c_str());
        return;
    }
    events.emplace(event->name, event);
}

void VRLStateMachine::addEvents(const std::vector<std::shared_ptr<VRLEvent>>& list) {
    if (active.load()) {
        VRL_LOGE("Cannot set addEvents when active");
        return;
    }
    for (const auto& event : list) addEvent(event);
}

void VRLStateMachine::setInitialState(std::shared_ptr<VRLState> state) {
    if (active.load()) {
        VRL_LOGE("Cannot set initialState when active");
        return;
    }
    // An empty pointer is accepted: activation then enters no state, unless a later addState
    // supplies the default.
    std::atomic_store(&initialState, std::move(state));
}

void VRLStateMachine::setStateChangeBlock(StateChangeBlock block) {
    // Unlike states and events, this block may be replaced while the machine is active; the lock
    // pairs with the copy taken in fireLocked.
    vrl::LockGuard lk(blockMutex_);
    stateChangeBlock = std::move(block);
}

// The map is read without a lock, which relies on registration being over before other threads use
// the machine.
std::shared_ptr<VRLState> VRLStateMachine::stateNamed(const std::string& name) const {
    const auto found = states.find(name);
    return found == states.end() ? nullptr : found->second;
}

std::shared_ptr<VRLEvent> VRLStateMachine::eventNamed(const std::string& name) const {
    const auto found = events.find(name);
    return found == events.end() ? nullptr : found->second;
}

std::shared_ptr<VRLState> VRLStateMachine::getCurrentState() const { return std::atomic_load(&currentState); }

std::shared_ptr<VRLState> VRLStateMachine::getInitialState() const { return std::atomic_load(&initialState); }

bool VRLStateMachine::isInState(const std::shared_ptr<VRLState>& state) const {
    return state && isInState(state->name);
}

bool VRLStateMachine::isInState(const std::string& name) const {
    const auto current = getCurrentState();
    return current && current->name == name;
}

// Looks at the source states only and does not ask shouldFireEventBlock, so a true answer can
// still end in a refusal. Another thread may also change the state before the caller fires.
bool VRLStateMachine::canFireEvent(const std::shared_ptr<VRLEvent>& event) const {
    if (!event) return false;
    if (event->sourceStates.empty()) return true;
    const auto current = getCurrentState();
    return current && event->sourceStates.count(current->name) > 0;
}

bool VRLStateMachine::canFireEvent(const std::string& name) const { return canFireEvent(eventNamed(name)); }

void VRLStateMachine::activate() {
    if (active.load()) VRL_LOGI("The state machine has already been activated.");
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) activateLocked();
}

void VRLStateMachine::activateLocked() {
    // Set before the callbacks run, so that one which fires an event does not activate the machine
    // again and recurse.
    active.store(true);
    const auto initial = getInitialState();
    if (!initial) return;
    // No event leads here, so both enter callbacks get a null transition and must allow for it.
    call(initial->willEnterStateBlock, initial, nullptr);
    std::atomic_store(&currentState, initial);
    call(initial->didEnterStateBlock, initial, nullptr);
}

// Changes the state directly, without running callbacks or taking the mutex.
void VRLStateMachine::setCurrentState(std::shared_ptr<VRLState> state) {
    if (!state) {
        VRL_LOGE("Cannot assign currentState to `nil`: Expected a `VRLState` object.");
        return;
    }
    std::atomic_store(&currentState, std::move(state));
}

void VRLStateMachine::refuse(const UserInfo& userInfo, const std::string& reason) {
    // The caller reads the reason through its own shared object; without one, a temporary is
    // filled and dropped.
    const UserInfo target = userInfo ? userInfo : std::make_shared<nlohmann::json>();
    // Setting a key on a JSON number, string or array would throw, so such a value is replaced: 5
    // becomes {} before the two keys go in.
    if (!target->is_object()) *target = nlohmann::json::object();
    (*target)["msg"] = kRefusedMsg;
    (*target)["reason"] = reason;
}

bool VRLStateMachine::fireEvent(const std::shared_ptr<VRLEvent>& event, UserInfo userInfo) {
    if (!event) return false;
    bool fired = false;
    // The loop acts as a locked block that runs once. Callbacks run inside it, so they may fire
    // further events on this thread but must not wait for another thread that fires.
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) fired = fireLocked(event, userInfo);
    if (!fired) return false;
    VRL_LOGI("Current StateMachine info: %s", description().c_str());
    return true;
}

bool VRLStateMachine::fireLocked(const std::shared_ptr<VRLEvent>& event, const UserInfo& userInfo) {
    // Firing on an inactive machine enters the initial state first, so its callbacks run before
    // those of the event.
    if (!active.load()) activateLocked();
    const auto old = getCurrentState();
    // With sources {a} and current state b, the count is 0 and the event is refused with a reason
    // ending in "a,". Without a current state, only an event that has no source list passes.
    if (!event->sourceStates.empty() && (!old || event->sourceStates.count(old->name) == 0)) {
        std::string reason = vrl::formatText(
            "An attempt was made to fire the '%s' event while in the '%s' state, but the event can only be "
            "fired from the following states: ",
            event->name.c_str(), nameOf(old).c_str());
        for (const auto& source : event->sourceStates) reason += source.first + ",";
        refuse(userInfo, reason);
        return false;
    }
    const auto transition = VRLTransition::transitionForEvent(event, old, shared_from_this(), userInfo);
    // The veto comes before any of the event's other callbacks and before the state changes, so
    // declining needs nothing undone.
    if (event->shouldFireEventBlock && !event->shouldFireEventBlock(event, transition)) {
        refuse(userInfo,
               vrl::formatText("An attempt to fire the '%s' event was declined because `shouldFireEventBlock` "
                               "returned `NO`.",
                               event->name.c_str()));
        return false;
    }
    const auto next = event->destinationState;
    VRL_LOGI("stateMachine fire event: %s in state:%s transit to state:%s", event->name.c_str(),
             nameOf(old).c_str(), nameOf(next).c_str());
    call(event->willFireEventBlock, event, transition);
    // States are compared by name. Going from a to b runs: will fire, a will exit, b will enter,
    // store, change block, a did exit, b did enter, did fire. An event with no destination, or one
    // that leads to the current state, takes the stay branch.
    if (next && (!old || next->name != old->name)) {
        if (old) call(old->willExitStateBlock, old, transition);
        call(next->willEnterStateBlock, next, transition);
        // Stored between the two halves: the "will" callbacks still see the old state, while the
        // change block and the "did" callbacks see the new one.
        std::atomic_store(&currentState, next);
        StateChangeBlock changed;
        {
            vrl::LockGuard blk(blockMutex_);
            // Copied so that the block runs without blockMutex_ held and may itself call
            // setStateChangeBlock.
            changed = stateChangeBlock;
        }
        call(changed, transition);
        if (old) call(old->didExitStateBlock, old, transition);
        call(next->didEnterStateBlock, next, transition);
    } else if (old) {
        call(old->stayInStateBlock, old, transition);
    }
    call(event->didFireEventBlock, event, transition);
    return true;
}

bool VRLStateMachine::fireEvent(const std::string& name, UserInfo userInfo) {
    const auto event = eventNamed(name);
    if (!event) {
        // An unknown name leaves a reason in userInfo, whereas the overload taking a null event
        // returns false without one.
        refuse(userInfo, vrl::formatText("No event named '%s'.", name.c_str()));
        return false;
    }
    return fireEvent(event, std::move(userInfo));
}

std::string VRLStateMachine::description() const {
    return vrl::formatText("<StateMachine %u States, %u Events. currentState=%s, initialState='%s', isActive=%s>",
                           static_cast<unsigned>(states.size()), static_cast<unsigned>(events.size()),
                           nameOf(getCurrentState()).c_str(), nameOf(getInitialState()).c_str(),
                           active.load() ? "YES" : "NO");
}

std::string VRLStateMachine::getDotDescription() const {
    std::string dot = "digraph StateMachine {\n";
    if (const auto initial = getInitialState()) {
        dot += vrl::formatText("  \"\" [style=\"invis\"]; \"\" -> \"%s\" [dir=both, arrowtail=dot]; // Initial State\n",
                               initial->name.c_str());
    }
    if (const auto current = getCurrentState()) {
        dot += vrl::formatText("  \"%s\" [style=bold]; // Current State\n", current->name.c_str());
    }
    for (const auto& entry : events) {
        const auto& event = entry.second;
        // Draws one edge per source state, so an event that may fire from any state adds none to
        // the graph.
        for (const auto& source : event->sourceStates) {
            // An event that keeps the state loops back to its source.
            const std::string destination = event->destinationState ? event->destinationState->name : source.first;
            dot += vrl::formatText("  \"%s\" -> \"%s\" [label=\"%s\", fontname=\"Menlo Italic\", fontsize=9];\n",
                                   source.first.c_str(), destination.c_str(), event->name.c_str());
        }
    }
    dot += "}";
    return dot;
}

// Holds off transitions fired by other threads while the work runs; the work itself may fire
// events, as the mutex is recursive.
void VRLStateMachine::runLocked(const std::function<void()>& work) {
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) work();
}

bool VRLStateMachine::tryRunLocked(const std::function<void()>& work) {
    // Gives up at once when another thread holds the mutex; false means the work did not run.
    if (!mutex.try_lock()) return false;
    try {
        work();
    } catch (...) {
        // Releases the mutex before passing the exception on, or later events on other threads
        // would block for good.
        mutex.unlock();
        throw;
    }
    mutex.unlock();
    return true;
}
