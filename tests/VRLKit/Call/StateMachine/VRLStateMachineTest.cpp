// The named state machine: building, activation, the order of callbacks of a
// firing, refusals and their texts, and the descriptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/VRLKit/Call/StateMachine/StateMachineRecorder.h"
#include "tests/support/LogCapture.h"

namespace {

using smtest::Machine;
using Trace = std::vector<std::string>;

// The first state added becomes the initial one without a call to setInitialState, yet the current
// state stays empty until activate(). The last check compares pointers, so the machine must hold
// the very object it was given.
TEST(VRLStateMachine, FirstStateIsInitialAndActivationEntersIt) {
    auto m = VRLStateMachine::init();
    auto only = VRLState::stateWithName("Only");
    m->addState(only);
    EXPECT_EQ(m->description(), "<StateMachine 1 States, 0 Events. currentState=, initialState='Only', isActive=NO>");
    m->activate();
    EXPECT_EQ(m->description(),
              "<StateMachine 1 States, 0 Events. currentState=Only, initialState='Only', isActive=YES>");
    EXPECT_EQ(m->getCurrentState(), only);
}

// One row per firing from a fresh machine in a given state: the result, the
// callbacks in order, the state afterwards.
TEST(VRLStateMachine, FiringTable) {
    struct Case {
        const char* name;
        const char* start;  // nullptr: leave the machine inactive
        const char* event;
        bool fires;
        Trace trace;
        const char* after;
    };
    // A full transition runs willFire, willExit and willEnter, then reports the change, and only
    // then didExit, didEnter and didFire. A stay has neither exit, enter nor change lines. The
    // entry callbacks of an activation get a null transition, which the recorder marks "(no
    // transition)".
    const Case cases[] = {
        {"first firing activates before anything else",
         nullptr,
         "go",
         true,
         {"willEnter A (no transition)", "didEnter A (no transition)", "willFire go", "willExit A", "willEnter B",
          "changed A>B", "didExit A", "didEnter B", "didFire go"},
         "B"},
        {"activation happens even when the event is then refused",
         nullptr,
         "back",
         false,
         {"willEnter A (no transition)", "didEnter A (no transition)"},
         "A"},
        {"no destination stays without a change", "A", "stay", true, {"willFire stay", "stay A", "didFire stay"}, "A"},
        {"destination of the same name behaves as a stay",
         "A",
         "same",
         true,
         {"willFire same", "stay A", "didFire same"},
         "A"},
        {"empty sources fire in every state",
         "B",
         "any",
         true,
         {"willFire any", "willExit B", "willEnter C", "changed B>C", "didExit B", "didEnter C", "didFire any"},
         "C"},
        {"wrong state refuses without callbacks", "C", "go", false, {}, "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        if (c.start) {
            m.machine->activate();
            m.machine->setCurrentState(m.machine->stateNamed(c.start));
            // Discards whatever the setup recorded, so the expected trace starts with the firing
            // itself. Rows without a start state skip this, and their activation lines belong to
            // the expectation.
            m.rec->take();
        }
        // Opened after the setup, so that the two log checks below concern this firing alone. Both
        // lines go with an accepted firing: the refused "back" activates the machine but must log
        // neither.
        vrltest::LogCapture log;
        EXPECT_EQ(m.machine->fireEvent(c.event, std::make_shared<nlohmann::json>()), c.fires);
        EXPECT_EQ(m.rec->take(), c.trace);
        // Compares names, so the "same" row passes whether the machine holds a or otherA; the
        // missing "changed" line is what shows that it was treated as a stay.
        EXPECT_TRUE(m.machine->isInState(c.after));
        EXPECT_EQ(log.contains("stateMachine fire event"), c.fires);
        EXPECT_EQ(log.contains("Current StateMachine info"), c.fires);
    }
}

TEST(VRLStateMachine, StayFiringLogsAnEmptyDestination) {
    Machine m;
    vrltest::LogCapture log;
    ASSERT_TRUE(m.machine->fireEvent("stay", nullptr));
    EXPECT_TRUE(log.contains("stateMachine fire event: stay in state:A transit to state:"));
    // The search above would also match a line that went on with a name, so this rules out B, the
    // other source state of the event.
    EXPECT_EQ(log.count("transit to state:B"), 0u);
}

TEST(VRLStateMachine, RefusalWritesMsgAndReason) {
    Machine m;
    m.machine->activate();
    m.machine->setCurrentState(m.c);

    // Wrong state; a null JSON value becomes an object.
    auto info = std::make_shared<nlohmann::json>();
    // The caller's JSON holder is the only way to learn why a firing was refused, as the return
    // value is just false. Here it starts as JSON null, unlike the object with existing keys used
    // further down.
    EXPECT_FALSE(m.machine->fireEvent("go", info));
    ASSERT_TRUE(info->is_object());
    EXPECT_EQ((*info)["msg"], "The event cannot be fired from the current state.");
    EXPECT_EQ((*info)["reason"],
              "An attempt was made to fire the 'go' event while in the 'C' state, but the event can only be fired "
              "from the following states: A,");

    // Two sources: each name followed by a comma, in the map's order.
    m.machine->setCurrentState(m.c);
    const auto stay = m.machine->eventNamed("stay");
    std::string names;
    // The expected list is built from the event's own map, so the check holds for whatever order
    // that map iterates in.
    for (const auto& s : stay->sourceStates) names += s.first + ",";
    EXPECT_FALSE(m.machine->fireEvent(stay, info));
    // Compares only the tail of the reason: names has four characters here, such as "A,B,", so the
    // last four of the text must equal them. The same holder was used for "go", so this also shows
    // that an older reason is overwritten.
    EXPECT_EQ((*info)["reason"].get<std::string>().substr((*info)["reason"].get<std::string>().size() - names.size()),
              names);

    // Declined by the event: the transition was made, nothing else ran.
    m.machine->setCurrentState(m.a);
    auto go = m.machine->eventNamed("go");
    std::shared_ptr<VRLTransition> seen;
    // The block stays installed for the rest of the test, so the later firing of go without a
    // holder is declined by it as well, although A is a permitted source.
    go->shouldFireEventBlock = [&](std::shared_ptr<VRLEvent>, std::shared_ptr<VRLTransition> t) {
        seen = t;
        return false;
    };
    // The activation at the top of the test left lines in the trace; without this the check for an
    // empty trace would fail.
    m.rec->take();
    auto existing = std::make_shared<nlohmann::json>(nlohmann::json{{"msg", "old"}, {"keep", 1}});
    EXPECT_FALSE(m.machine->fireEvent(go, existing));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sourceState, m.a);
    // The transition carries the caller's holder itself, not a copy. The checks below show that a
    // refusal replaces "msg", adds "reason" and leaves unrelated keys such as "keep" alone.
    EXPECT_EQ(seen->userInfo, existing);
    EXPECT_TRUE(m.rec->take().empty());
    EXPECT_EQ((*existing)["keep"], 1);
    EXPECT_EQ((*existing)["msg"], "The event cannot be fired from the current state.");
    EXPECT_EQ((*existing)["reason"],
              "An attempt to fire the 'go' event was declined because `shouldFireEventBlock` returned `NO`.");
    EXPECT_TRUE(m.machine->isInState("A"));

    // Without a holder the caller learns only the result; unknown names too.
    EXPECT_FALSE(m.machine->fireEvent(go, nullptr));
    EXPECT_FALSE(m.machine->fireEvent("no such event", nullptr));
    // The typed empty pointer picks the overload that takes an event; a bare nullptr could also
    // convert to the event name.
    EXPECT_FALSE(m.machine->fireEvent(std::shared_ptr<VRLEvent>(), nullptr));
}

TEST(VRLStateMachine, BuildingRules) {
    vrltest::LogCapture log;
    auto m = VRLStateMachine::init();
    auto a = VRLState::stateWithName("A");
    auto a2 = VRLState::stateWithName("A");
    auto b = VRLState::stateWithName("B");
    auto later = VRLState::stateWithName("Later");
    // Names are the keys: a2 is a different object, but its name is taken, so it is reported and
    // the first A stays. The two events named "e" below follow the same rule even though their
    // sources differ.
    m->addStates({a, a2, b});
    EXPECT_EQ(m->stateNamed("A"), a);
    EXPECT_TRUE(log.contains("State with name `A` already exists"));

    auto first = VRLEvent::eventWithName("e", {{"A", a}}, b);
    auto second = VRLEvent::eventWithName("e", {{"B", b}}, a);
    m->addEvents({first, second});
    EXPECT_EQ(m->eventNamed("e"), first);

    // Events that name a state not (yet) added, as source or destination.
    m->addEvent(VRLEvent::eventWithName("fromLater", {{"Later", later}}, a));
    m->addEvent(VRLEvent::eventWithName("toLater", {{"A", a}}, later));
    m->addEvent(nullptr);
    EXPECT_FALSE(m->eventNamed("fromLater"));
    EXPECT_FALSE(m->eventNamed("toLater"));
    EXPECT_TRUE(
        log.contains("Cannot add event 'fromLater' to the state machine: the event references a state "
                     "'Later', which has not been added to the state machine."));
    EXPECT_TRUE(log.contains("references a state 'Later'"));
    EXPECT_TRUE(log.contains("Cannot add a `nil` event to the state machine."));

    // The factories report a blank name by returning a null pointer, so callers have to test the
    // result before using it.
    EXPECT_FALSE(VRLState::stateWithName(""));
    EXPECT_FALSE(VRLEvent::eventWithName("", {}, nullptr));
    EXPECT_TRUE(log.contains("The `name` cannot be blank."));
    EXPECT_TRUE(log.contains("The event name cannot be blank."));

    // setInitialState takes a state that is not in the machine.
    m->setInitialState(b);
    m->activate();
    EXPECT_TRUE(m->isInState("B"));

    // Once active every building operation is refused.
    m->addState(later);
    m->addStates({later});
    m->addEvent(VRLEvent::eventWithName("x", {}, nullptr));
    m->addEvents({VRLEvent::eventWithName("y", {}, nullptr)});
    m->setInitialState(a);
    // Two states remain from the three passed in, A once and B, and one event, the first "e"; the
    // refused additions before and after activation left no trace in either collection.
    EXPECT_EQ(m->getStates().size(), 2u);
    EXPECT_EQ(m->getEvents().size(), 1u);
    EXPECT_EQ(m->getInitialState(), b);
    for (const char* text :
         {"Cannot set addState when active", "Cannot set addStates when active", "Cannot set addEvent when active",
          "Cannot set addEvents when active", "Cannot set initialState when active"}) {
        // A count of exactly one shows that each call logs its own refusal once, and that the
        // plural forms do not also log the singular one for their elements.
        EXPECT_EQ(log.count(text), 1u) << text;
    }
}

TEST(VRLStateMachine, ReactivationEntersTheInitialStateAgain) {
    Machine m;
    m.machine->activate();
    ASSERT_TRUE(m.machine->fireEvent("go", nullptr));
    m.rec->take();
    vrltest::LogCapture log;
    m.machine->activate();
    EXPECT_TRUE(log.contains("The state machine has already been activated."));
    // A second activation is logged but not ignored: it goes from B back to A through the entry
    // callbacks alone, with no exit of B and no "changed" line.
    EXPECT_EQ(m.rec->take(), (Trace{"willEnter A (no transition)", "didEnter A (no transition)"}));
    EXPECT_TRUE(m.machine->isInState("A"));
}

TEST(VRLStateMachine, QueriesCompareByName) {
    Machine m;
    m.machine->activate();
    // otherA was never added to the machine and is not the current object; it matches because its
    // name is "A".
    EXPECT_TRUE(m.machine->isInState(m.otherA));
    EXPECT_FALSE(m.machine->isInState(m.b));
    EXPECT_TRUE(m.machine->canFireEvent("go"));
    // An event without source states can fire anywhere, while "back" lists only B and C. An
    // unknown name gives false, and none of these queries may run a callback.
    EXPECT_TRUE(m.machine->canFireEvent("any"));
    EXPECT_FALSE(m.machine->canFireEvent("back"));
    EXPECT_FALSE(m.machine->canFireEvent("unknown"));
    EXPECT_TRUE(m.rec->take().size() == 2);  // only the activation ran

    vrltest::LogCapture log;
    m.machine->setCurrentState(nullptr);
    EXPECT_TRUE(log.contains("Cannot assign currentState to `nil`: Expected a `VRLState` object."));
    // The null assignment is refused with a log line and the current state remains the same
    // object.
    EXPECT_EQ(m.machine->getCurrentState(), m.a);
}

TEST(VRLStateMachine, NestedFiringRunsInsideTheOuterCallback) {
    Machine m;
    auto go = m.machine->eventNamed("go");
    // Weak: the state is held by the machine.
    std::weak_ptr<VRLStateMachine> machine = m.machine;
    // Replaces the recorder's own block on b, so the usual "didEnter B" line is written here in
    // another form. By the time it runs the machine is already in B, which is why "back" is
    // accepted from inside the firing of "go".
    m.b->didEnterStateBlock = [machine, r = m.rec](std::shared_ptr<VRLState>, std::shared_ptr<VRLTransition>) {
        r->add("didEnter B, firing back");
        machine.lock()->fireEvent("back", nullptr);
    };
    m.machine->activate();
    m.rec->take();
    ASSERT_TRUE(m.machine->fireEvent(go, nullptr));
    // The outer firing still calls its own did-fire after the nested one.
    EXPECT_EQ(m.rec->take(), (Trace{"willFire go", "willExit A", "willEnter B", "changed A>B", "didExit A",
                                    "didEnter B, firing back", "willFire back", "willExit B", "willEnter A",
                                    "changed B>A", "didExit B", "didEnter A", "didFire back", "didFire go"}));
    // The outer firing does not set its destination again once the nested one has returned, so the
    // result of "back" stands.
    EXPECT_TRUE(m.machine->isInState("A"));
}

TEST(VRLStateMachine, Texts) {
    Machine m;
    const auto go = m.machine->eventNamed("go");
    EXPECT_EQ(go->description(), "<VRLEvent 'go' transitions from 'A', to 'B'>");
    EXPECT_EQ(VRLEvent::describeSourceStates({}), "any state");
    EXPECT_EQ(m.machine->eventNamed("any")->description(), "<VRLEvent 'any' transitions from any state to 'C'>");
    // The order of the two sources is left open by searching only for the end of the text; a
    // missing destination prints as empty quotes.
    EXPECT_EQ(m.machine->eventNamed("stay")->description().find("to ''>") != std::string::npos, true);
    EXPECT_EQ(m.a->description(), "<VRLState 'A'>");

    m.machine->activate();
    // Taken after activation because the bold "Current State" line needs a current state. An event
    // gives an edge from a source to its destination, as "go" does from A to B.
    const std::string dot = m.machine->getDotDescription();
    EXPECT_EQ(dot.rfind("digraph StateMachine {\n", 0), 0u);
    EXPECT_NE(dot.find("  \"\" [style=\"invis\"]; \"\" -> \"A\" [dir=both, arrowtail=dot]; // Initial State\n"),
              std::string::npos);
    EXPECT_NE(dot.find("  \"A\" [style=bold]; // Current State\n"), std::string::npos);
    EXPECT_NE(dot.find("  \"A\" -> \"B\" [label=\"go\", fontname=\"Menlo Italic\", fontsize=9];\n"), std::string::npos);
    EXPECT_EQ(dot.find("label=\"any\""), std::string::npos);  // no sources, no edge
    EXPECT_EQ(dot.back(), '}');
}

}  // namespace
