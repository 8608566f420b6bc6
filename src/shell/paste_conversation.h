// One paste as a conversation with the programs around it: the clipboard's owner whose content
// is kept, the application in front that asks for the pasted text, and whoever takes the
// clipboard meanwhile. No X or GTK here: the adapter (clipboard_service) turns X events, the
// reader's reads and the keystroke's steps into these events and carries out the actions. Main
// thread only, like its adapter.
//
// The clipboard's writes go one at a time, in order. A paste keeps the user's clipboard first
// (read whole, unless it is kept already from a paste whose text is still on the clipboard),
// then its text takes the place of it. The user's clipboard goes back once the paste is over and
// no keystroke waits for its application: after the paste keystroke the application in front
// asks for the text, on a loaded machine long after the keystroke, and often with several
// requests (the list of targets and the text, then again). So a write waits until that
// application has asked for the text and then been quiet for kPasteQuietTime (or has asked for
// kPasteReadBound), or until kPasteDeliveryBound has passed since the keystroke. Once another
// program has taken the clipboard (the user copied something), the wait ends: the application
// gets that program's content, and nothing older is written over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shell/selection_owner.h"

namespace mx::shell {

inline constexpr std::chrono::milliseconds kPasteDeliveryBound{5000};
// How long the application in front may be quiet between its requests before its paste counts as
// done (within kPasteDeliveryBound).
inline constexpr std::chrono::milliseconds kPasteQuietTime{400};
// How long after its first request for the text it may go on asking: one that reads the
// clipboard again and again does not hold the user's clipboard up for the whole wait.
inline constexpr std::chrono::milliseconds kPasteReadBound{1000};
// How often a paste reads the user's clipboard at most, when other programs keep taking it.
inline constexpr int kPasteMostReads = 3;

// What a paste could keep of the user's clipboard, to give back after it.
enum class ClipboardKept {
    whole,
    too_large,     // some of it was beyond kClipboardKeptBytes or kClipboardTargetsKept
    owner_silent,  // its owner did not hand all of it over in time
};

enum class PasteOutcome {
    taken,      // the target asked for our text (its requests are over, or it read at the bound)
    not_taken,  // it did not ask within kPasteDeliveryBound
    unknown,    // the clipboard's text was not ours (or another program took it over)
};

class PasteConversation {
  public:
    using Clock = std::chrono::steady_clock;

    // What the clipboard's writes are at.
    enum class State {
        none,          // no paste's text is on the clipboard
        keeping,       // the user's clipboard is read; the paste's text takes its place next
        keeping_over,  // and the paste was over before its text went on
        offered,       // the text is on the clipboard, in place of the user's
        over,          // the paste is over: the user's goes back once no keystroke waits
    };

    // What the last paste keystroke delivers to.
    enum class Delivery {
        none,        // no keystroke went out since the last one was not sent
        waiting,     // it went out; the application in front has not asked for the text
        being_read,  // it asked for the text (a list of targets alone is no paste)
        ended,       // the outcome is known, or the wait was given up
    };

    enum class On {
        write,             // a write waits: `id`, `paste` or the user's own copy, `text`
        read_done,         // the user's clipboard was read: `content`, `kept`, and `changed`
                           // when another program took the clipboard during the read
        taken,             // the clipboard was taken as asked (`ok`), or not
        idle,              // the loop's turn asked for by Do::go_on_later
        keystroke_coming,  // the keys-up wait before a paste keystroke
        keystroke_start,   // the keystroke goes out now, while we own the clipboard (`ok`)
        keystroke_sent,    // it went out: a listener for its outcome
        keystroke_not_sent,
        keystroke_done,  // its command is over, sent or not
        request,         // a request for what we own: `from_front`, `for_data`, `at`
        lost,            // another program took the clipboard
        bound_fired,     // kPasteDeliveryBound since the keystroke
        quiet_fired,     // the application in front has been quiet long enough
        next_dictation,  // the next dictation began: the keystroke's wait ends, or the wait of
                         // the one coming once it is out
        paste_over,      // the page says its paste is over
        hand_over,       // the program ends: the user's clipboard goes back now
    };

    struct Event {
        On on;
        std::uint64_t id = 0;
        bool paste = false;
        std::string text{};
        SelectionTargets content{};
        ClipboardKept kept = ClipboardKept::whole;
        bool changed = false;
        bool ok = false;
        bool from_front = false;
        bool for_data = false;
        Clock::time_point at{};
    };

    enum class Do {
        read_users,     // read the user's clipboard (shell/clipboard_reader.h)
        end_keeping,    // the reader's keeping ends without a read
        take,           // own the clipboard with `content`, then feed On::taken
        give_up,        // the clipboard without an owner
        written,        // the write `id` is done, with `kept`
        not_written,    // the write `id` could not take the clipboard
        arm_bound,      // (re)arm the delivery's timer for `wait`
        arm_quiet,      // (re)arm the quiet timer for `wait`
        cancel_timers,  // both
        tell,           // every listener of the keystroke's outcome is told `outcome`
        go_on_later,    // feed On::idle on a later turn, once the request in hand is answered
        log,            // `line`
    };

    struct Action {
        Do what;
        std::uint64_t id = 0;
        SelectionTargets content{};
        ClipboardKept kept = ClipboardKept::whole;
        std::chrono::milliseconds wait{0};
        PasteOutcome outcome = PasteOutcome::unknown;
        const char* line = nullptr;
        bool operator==(const Action& a) const;
    };

    // Feeds one event in; the actions it asks for, in order. Do::take is always the last: what
    // follows depends on whether the clipboard was taken.
    std::vector<Action> handle(const Event& e);

    State state() const { return state_; }
    Delivery delivery() const { return delivery_; }
    // Of the program: whether it owns the clipboard, and with what.
    bool owned() const { return owned_; }
    const SelectionTargets& serving() const { return serving_; }

  private:
    struct Write {
        std::uint64_t id;
        bool paste;
        std::string text{};
    };
    // Which take the next On::taken answers.
    enum class Taking { nothing, write, give_back, hand_over };

    bool delivering() const {
        return delivery_ == Delivery::waiting || delivery_ == Delivery::being_read;
    }
    void end_paste();
    void finish(PasteOutcome outcome, std::vector<Action>& out);
    void deliver(const Event& e, std::vector<Action>& out);
    void go_on(std::vector<Action>& out);
    void take(SelectionTargets content, Taking taking, std::vector<Action>& out);
    void give_back(Taking taking, std::vector<Action>& out);
    void taken(bool ok, std::vector<Action>& out);

    State state_ = State::none;
    SelectionTargets users_;  // what the paste's text took the place of (offered, over)
    bool owned_ = false;
    SelectionTargets serving_;
    std::deque<Write> waiting_;
    std::optional<Write> current_;  // being kept or taken for
    ClipboardKept kept_ = ClipboardKept::whole;
    int reads_ = 0;
    Taking taking_ = Taking::nothing;
    SelectionTargets asked_;  // the content of the take in hand
    int keystrokes_coming_ = 0;
    bool next_began_ = false;  // the next dictation began while a keystroke was coming
    Delivery delivery_ = Delivery::none;
    std::optional<PasteOutcome> outcome_;
    int listeners_ = 0;
    Clock::time_point first_asked_{};
};

}  // namespace mx::shell
