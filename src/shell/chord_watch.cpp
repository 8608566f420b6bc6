#include "shell/chord_watch.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace mx::shell {
namespace {

using State = ChordWatch::State;
using On = ChordWatch::On;
using Do = ChordWatch::Do;

// Which rows an event's key matches: any, the key down now, or another.
enum class Key { any, same, other };

struct Row {
    std::optional<State> from;  // none: any state but off
    On on;
    Key key;
    std::optional<State> to;  // none: stays
    std::optional<Do> act;
};

// The first row that matches is taken; an event no row matches changes nothing. The X server
// hands a press to the window it goes to right after its raw input, before the raw input of the
// next key: a key released, or another pressed, with no window of ours having got it, went to
// another program.
constexpr Row kTable[] = {
    {State::off, On::start, Key::any, State::listening, Do::watch},
    {State::off, On::stop, Key::any, std::nullopt, std::nullopt},
    {std::nullopt, On::stop, Key::any, State::off, Do::unwatch},
    {std::nullopt, On::start, Key::any, std::nullopt, std::nullopt},

    {State::listening, On::key_down, Key::any, State::pressed, std::nullopt},
    {State::pressed, On::delivered, Key::same, State::heard, std::nullopt},
    {State::pressed, On::key_up, Key::same, State::listening, Do::taken},
    // A key pressed while the last is still down (rollover): the last went elsewhere.
    {State::pressed, On::key_down, Key::other, State::pressed, Do::taken},
    {State::heard, On::key_up, Key::same, State::listening, std::nullopt},
    {State::heard, On::key_down, Key::other, State::pressed, std::nullopt},

    // A passive grab takes the keyboard for as long as its chord is down and gives it back: the
    // window keeps the focus, and the capture goes on. One that moves the focus meanwhile
    // (a window switcher) takes it for good.
    {std::nullopt, On::focus_to_grab, Key::any, std::nullopt, Do::hide},
    {std::nullopt, On::focus_from_grab, Key::any, std::nullopt, Do::hide},
    {std::nullopt, On::focus_moved, Key::any, std::nullopt, Do::lose_focus},
};

bool matches(const Row& row, State state, const ChordWatch::Event& e, unsigned key) {
    if (row.on != e.on) return false;
    if (row.from ? *row.from != state : state == State::off) return false;
    switch (row.key) {
        case Key::any:
            return true;
        case Key::same:
            return e.code == key;
        case Key::other:
            return e.code != key;
    }
    return false;
}

}  // namespace

std::vector<ChordWatch::Action> ChordWatch::handle(const Event& e) {
    std::vector<Action> out;
    // The modifiers held are kept in every state but off, whatever the rows do with the event.
    if (state_ != State::off && (e.on == On::modifier_down || e.on == On::modifier_up)) {
        std::erase_if(held_, [&](const auto& h) { return h.first == e.code; });
        if (e.on == On::modifier_down) held_.emplace_back(e.code, e.modifiers);
    }
    const auto row = std::find_if(std::begin(kTable), std::end(kTable),
                                  [&](const Row& r) { return matches(r, state_, e, key_); });
    if (row == std::end(kTable)) return out;
    if (row->act == Do::taken)
        out.push_back({Do::taken, key_modifiers_, key_});
    else if (row->act)
        out.push_back({*row->act});
    if (row->to) state_ = *row->to;
    if (state_ == State::off) held_.clear();
    if (e.on == On::key_down && row->to == State::pressed) {
        key_ = e.code;
        key_modifiers_ = 0;
        for (const auto& h : held_) key_modifiers_ |= h.second;
    }
    return out;
}

ordered_json taken_chord_json(const Shortcut& chord, std::string_view key) {
    const auto held = [&](unsigned m) { return (chord.modifiers & m) != 0; };
    return {{"ctrl", held(kControl)}, {"alt", held(kAlt)},     {"shift", held(kShift)},
            {"super", held(kSuper)},  {"altgr", held(kAltGr)}, {"key", std::string(key)}};
}

}  // namespace mx::shell
