#pragma once
// A three-state machine (A, B, C) whose every callback appends one line to a
// trace, so that a test can compare the order of callbacks with the one it
// expects.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLKit/Call/StateMachine/VRLEvent.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"

namespace smtest {

struct Recorder {
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mutex);
        auto out = std::move(trace);
        trace.clear();
        return out;
    }
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lk(mutex);
        trace.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> trace;
};

inline std::string tag(const std::shared_ptr<VRLTransition>& t) { return t ? "" : " (no transition)"; }

inline std::shared_ptr<VRLState> recordedState(const std::string& name, const std::shared_ptr<Recorder>& r) {
    auto s = VRLState::stateWithName(name);
    s->willEnterStateBlock = [r](std::shared_ptr<VRLState> st, std::shared_ptr<VRLTransition> t) {
        r->add("willEnter " + st->name + tag(t));
    };
    s->didEnterStateBlock = [r](std::shared_ptr<VRLState> st, std::shared_ptr<VRLTransition> t) {
        r->add("didEnter " + st->name + tag(t));
    };
    s->willExitStateBlock = [r](std::shared_ptr<VRLState> st, std::shared_ptr<VRLTransition>) {
        r->add("willExit " + st->name);
    };
    s->didExitStateBlock = [r](std::shared_ptr<VRLState> st, std::shared_ptr<VRLTransition>) {
        r->add("didExit " + st->name);
    };
    s->stayInStateBlock = [r](std::shared_ptr<VRLState> st, std::shared_ptr<VRLTransition>) {
        r->add("stay " + st->name);
    };
    return s;
}

inline std::shared_ptr<VRLEvent> recordedEvent(const std::string& name, const VRLEvent::StateMap& from,
                                               std::shared_ptr<VRLState> to, const std::shared_ptr<Recorder>& r) {
    auto e = VRLEvent::eventWithName(name, from, std::move(to));
    e->willFireEventBlock = [r](std::shared_ptr<VRLEvent> ev, std::shared_ptr<VRLTransition>) {
        r->add("willFire " + ev->name);
    };
    e->didFireEventBlock = [r](std::shared_ptr<VRLEvent> ev, std::shared_ptr<VRLTransition>) {
        r->add("didFire " + ev->name);
    };
    return e;
}

// States A, B, C (A initial) and the events
//   go:   A -> B
//   back: B, C -> A
//   stay: A, B (no destination)
//   same: A -> a second object named "A"
//   any:  any state -> C
struct Machine {
    Machine() : rec(std::make_shared<Recorder>()), machine(VRLStateMachine::init()) {
        a = recordedState("A", rec);
        b = recordedState("B", rec);
        c = recordedState("C", rec);
        otherA = VRLState::stateWithName("A");
        machine->addStates({a, b, c});
        machine->addEvents({
            recordedEvent("go", {{"A", a}}, b, rec),
            recordedEvent("back", {{"B", b}, {"C", c}}, a, rec),
            recordedEvent("stay", {{"A", a}, {"B", b}}, nullptr, rec),
            recordedEvent("same", {{"A", a}}, otherA, rec),
            recordedEvent("any", {}, c, rec),
        });
        machine->setStateChangeBlock([r = rec](std::shared_ptr<VRLTransition> t) {
            r->add("changed " + t->sourceState->name + ">" + t->getDestinationState()->name);
        });
    }
    std::shared_ptr<Recorder> rec;
    std::shared_ptr<VRLStateMachine> machine;
    std::shared_ptr<VRLState> a, b, c, otherA;
};

}  // namespace smtest
