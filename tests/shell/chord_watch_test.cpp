// The capture's watch over the keyboard as sequences of events, the way the X server sends them:
// each key's raw input first, then the press to whichever window gets it.
#include "shell/chord_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mx::shell {
namespace {

using On = ChordWatch::On;
using Do = ChordWatch::Do;
using State = ChordWatch::State;
using Event = ChordWatch::Event;
using Action = ChordWatch::Action;

// Keys by their X keycodes on a us keyboard.
constexpr unsigned kCtrlKey = 37, kAltKey = 64, kShiftKey = 50, kT = 28, kK = 45, kSpace = 65;

// Each builder fills in the kind of event and the keycode, and the remaining fields take their
// defaults; only mod_down also sets the modifier bit that the key adds to the held mask.
Event down(unsigned code) { return {On::key_down, code}; }
Event up(unsigned code) { return {On::key_up, code}; }
Event mod_down(unsigned code, unsigned m) { return {On::modifier_down, code, m}; }
Event mod_up(unsigned code) { return {On::modifier_up, code}; }
Event got(unsigned code) { return {On::delivered, code}; }
// on() carries no keycode, for events that concern the capture or the focus rather than a key.
Event on(On what) { return {what}; }

// The modifiers are a mask built by OR-ing the flags, so ctrl+alt+t is taken(kControl | kAlt, kT).
Action taken(unsigned modifiers, unsigned code) { return {Do::taken, modifiers, code}; }

// Feeds the events in order and joins every action each handle call returns, so a case checks the
// whole sequence, and events that return nothing add nothing.
std::vector<Action> run(ChordWatch& w, const std::vector<Event>& events) {
    std::vector<Action> out;
    for (const Event& e : events) {
        auto acts = w.handle(e);
        out.insert(out.end(), acts.begin(), acts.end());
    }
    return out;
}

TEST(ChordWatchTest, WhatEachSequenceTells) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<Action> actions;
        // after is the state the watch must be in once the last event has been handled.
        State after;
    };
    const Case cases[] = {
        {"a chord the page got tells nothing",
         {mod_down(kCtrlKey, kControl), mod_down(kAltKey, kAlt), down(kK), got(kK), up(kK),
          mod_up(kAltKey), mod_up(kCtrlKey)},
         {},
         State::listening},
        {"a chord another program got is taken, with the modifiers held at its press",
         {mod_down(kCtrlKey, kControl), mod_down(kAltKey, kAlt), down(kT), on(On::focus_to_grab),
          up(kT), on(On::focus_from_grab), mod_up(kAltKey), mod_up(kCtrlKey)},
         {{Do::hide}, taken(kControl | kAlt, kT), {Do::hide}},
         State::listening},
        {"the next chord after a taken one is heard",
         {mod_down(kCtrlKey, kControl), down(kT), up(kT), down(kK), got(kK)},
         {taken(kControl, kT)},
         State::heard},
        {"a modifier let go before the key still counts at the press",
         {mod_down(kCtrlKey, kControl), mod_down(kShiftKey, kShift), down(kSpace),
          mod_up(kShiftKey), up(kSpace)},
         {taken(kControl | kShift, kSpace)},
         State::listening},
        {"a key pressed while one nobody of ours got is down: that one was taken",
         {mod_down(kCtrlKey, kControl), down(kT), down(kK), got(kK), up(kT), up(kK)},
         {taken(kControl, kT)},
         State::listening},
        {"the press of another key is not this key's",
         {down(kT), got(kK), up(kT)},
         {taken(0, kT)},
         State::listening},
        {"the same modifier key twice down counts once, and up once",
         {mod_down(kCtrlKey, kControl), mod_down(kCtrlKey, kControl), mod_up(kCtrlKey), down(kT),
          up(kT)},
         {taken(0, kT)},
         State::listening},
        {"a focus that moves under a grab is a loss",
         {down(kT), on(On::focus_to_grab), on(On::focus_moved), up(kT)},
         {{Do::hide}, {Do::lose_focus}, taken(0, kT)},
         State::listening},
    };
    // ASSERT_EQ inside this loop returns from the whole test, so a failed start also skips the
    // cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh watch for each case, so no held modifier or key from an earlier case carries
        // over.
        ChordWatch w;
        // Without this start the watch stays off and turns every event into nothing, as the next
        // test shows.
        ASSERT_EQ(w.handle(on(On::start)), std::vector<Action>{{Do::watch}});
        EXPECT_EQ(run(w, c.events), c.actions);
        EXPECT_EQ(w.state(), c.after);
    }
}

TEST(ChordWatchTest, NothingIsToldOrHiddenWhileNoCaptureListens) {
    ChordWatch w;
    // The events come before any start, so none of them yields an action, not even the grab's
    // focus events.
    EXPECT_EQ(run(w, {mod_down(kCtrlKey, kControl), down(kT), on(On::focus_to_grab), up(kT),
                      on(On::focus_from_grab), on(On::stop)}),
              std::vector<Action>{});
    // A stop while already off changes nothing.
    EXPECT_EQ(w.state(), State::off);

    // Modifiers held before the capture began are not known to it; one stop is enough.
    EXPECT_EQ(run(w, {on(On::start), on(On::start), down(kT), on(On::stop), up(kT), on(On::stop)}),
              (std::vector<Action>{{Do::watch}, {Do::unwatch}}));
    // The key went down while the capture was on but came up after the stop, so it is never
    // reported as taken.
    EXPECT_EQ(w.state(), State::off);

    // A new capture starts with nothing held.
    EXPECT_EQ(run(w, {on(On::start), mod_down(kCtrlKey, kControl), on(On::stop), on(On::start),
                      down(kT), up(kT)}),
              (std::vector<Action>{{Do::watch}, {Do::unwatch}, {Do::watch}, taken(0, kT)}));
}

// Each modifier bit becomes its own boolean, and the name passed in becomes key; the keycode in
// the chord ('t' here) does not appear in the JSON.
TEST(ChordWatchTest, TheTakenChordIsNamedForThePage) {
    EXPECT_EQ(taken_chord_json({kControl | kAlt, 't'}, "T").dump(),
              R"({"ctrl":true,"alt":true,"shift":false,"super":false,"altgr":false,"key":"T"})");
    // A chord whose keycode is 0 is still named by the string it is given, here F5, with shift,
    // super and altgr true and the other two false.
    EXPECT_EQ(taken_chord_json({kSuper | kShift | kAltGr, 0}, "F5").dump(),
              R"({"ctrl":false,"alt":false,"shift":true,"super":true,"altgr":true,"key":"F5"})");
}

}  // namespace
}  // namespace mx::shell
