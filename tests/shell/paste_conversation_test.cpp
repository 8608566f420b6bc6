// One paste as sequences of events, the way the reader, the keystroke and the X server bring them:
// the user's clipboard read, the text taken onto the clipboard, the keystroke, the requests of
// the application in front and of other programs, the timers.
#include "shell/paste_conversation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mx::shell {
namespace {

using namespace std::chrono_literals;
using Event = PasteConversation::Event;
using On = PasteConversation::On;
using Action = PasteConversation::Action;
using Do = PasteConversation::Do;
// What the conversation is at.
using State = PasteConversation::State;
using Delivery = PasteConversation::Delivery;

const PasteConversation::Clock::time_point t0{};

SelectionTargets image() {
    return std::make_shared<const std::vector<SelectionTarget>>(
        std::vector<SelectionTarget>{{"image/png", "image/png", 8, "\x89PNG"}});
}
SelectionTargets text_of(const std::string& t) {
    return std::make_shared<const std::vector<SelectionTarget>>(text_targets(t));
}

Event write(std::uint64_t id, bool paste, std::string text) {
    return {.on = On::write, .id = id, .paste = paste, .text = std::move(text)};
}
Event read(SelectionTargets content, bool changed = false,
           ClipboardKept kept = ClipboardKept::whole) {
    return {.on = On::read_done, .content = std::move(content), .kept = kept, .changed = changed};
}
Event start(bool ours = true) { return {.on = On::keystroke_start, .ok = ours}; }
Event asks(bool for_data, std::chrono::milliseconds after, bool from_front = true) {
    return {.on = On::request, .from_front = from_front, .for_data = for_data, .at = t0 + after};
}
Event on(On what) { return {what}; }

Action act(Do what) { return {what}; }
Action take(SelectionTargets content) { return {Do::take, 0, std::move(content)}; }
Action written(std::uint64_t id, ClipboardKept kept = ClipboardKept::whole) {
    return {Do::written, id, nullptr, kept};
}
Action timer(Do which, std::chrono::milliseconds wait) {
    return {which, 0, nullptr, ClipboardKept::whole, wait};
}
Action tell(PasteOutcome o) { return {Do::tell, 0, nullptr, ClipboardKept::whole, {}, o}; }
Action log(const char* line) { return {Do::log, 0, nullptr, ClipboardKept::whole, {}, {}, line}; }

constexpr const char* kTookIt = "[paste] The application in front took the pasted text";

// The adapter's part: every take is answered, as the X server would (`refuse`: it would not).
struct Paste {
    PasteConversation p;
    bool refuse = false;
    std::vector<Action> feed(const std::vector<Event>& events) {
        std::vector<Action> out;
        for (const Event& e : events) step(e, out);
        return out;
    }
    void step(const Event& e, std::vector<Action>& out) {
        for (const Action& a : p.handle(e)) {
            out.push_back(a);
            if (a.what == Do::take) step({.on = On::taken, .ok = !refuse}, out);
        }
    }
};

// A paste of "hello" over another program's image, up to its keystroke going out.
std::vector<Action> paste_offered(Paste& r) {
    return r.feed({write(1, true, "hello"), read(image()), on(On::keystroke_coming), start(),
                   on(On::keystroke_sent)});
}

TEST(PasteConversationTest, APasteKeepsTheUsersClipboardAndGivesItBackOnceTheTextWasRead) {
    Paste r;
    EXPECT_EQ(paste_offered(r),
              (std::vector<Action>{act(Do::read_users), take(text_of("hello")), written(1),
                                   act(Do::cancel_timers), timer(Do::arm_bound, 5000ms)}));
    EXPECT_EQ(r.p.state(), State::offered);
    EXPECT_EQ(r.p.delivery(), Delivery::waiting);

    // A list of targets alone is no paste; the text is, and each request re-arms the quiet
    // time, within the read bound from the first.
    EXPECT_EQ(r.feed({asks(false, 10ms), asks(true, 20ms), asks(false, 30ms), asks(true, 820ms)}),
              (std::vector<Action>{timer(Do::arm_quiet, 400ms), timer(Do::arm_quiet, 400ms),
                                   timer(Do::arm_quiet, 200ms)}));
    EXPECT_EQ(r.feed({asks(true, 1500ms)}), std::vector<Action>{timer(Do::arm_quiet, 0ms)});

    // Quiet: it has the text. The user's clipboard waits for the keystroke's command to end.
    EXPECT_EQ(
        r.feed({on(On::quiet_fired)}),
        (std::vector<Action>{act(Do::cancel_timers), log(kTookIt), tell(PasteOutcome::taken)}));
    EXPECT_EQ(r.p.state(), State::over);
    EXPECT_EQ(r.feed({on(On::keystroke_done)}), std::vector<Action>{take(image())});
    EXPECT_EQ(r.p.state(), State::none);
    EXPECT_EQ(take(r.p.serving()), take(image()));  // by content

    // Nothing more happens to it: the page saying the paste is over changes nothing.
    EXPECT_EQ(r.feed({on(On::paste_over), on(On::idle)}), std::vector<Action>{});
}

TEST(PasteConversationTest, HowTheKeystrokesWaitEnds) {
    struct Case {
        const char* name;
        std::vector<Event> events;  // after the keystroke went out
        std::vector<Action> actions;
        std::vector<Action> at_done;  // when the keystroke's command ends
    };
    const char* no_one =
        "[paste] No application asked for the pasted text in time; the clipboard is restored";
    const char* copied =
        "[paste] Another program took the clipboard before the application asked for the pasted "
        "text; its content stays";
    const char* next =
        "[paste] The next dictation ended the wait for the application; the clipboard is restored";
    const Case cases[] = {
        {"an application that never asks gets the clipboard back after the bound",
         {on(On::bound_fired)},
         {log(no_one), act(Do::cancel_timers), tell(PasteOutcome::not_taken)},
         {take(image())}},
        {"a clipboard manager's reads do not count as the application asking",
         {asks(false, 5ms, false), asks(true, 10ms, false), on(On::bound_fired)},
         {log(no_one), act(Do::cancel_timers), tell(PasteOutcome::not_taken)},
         {take(image())}},
        {"one still reading at the bound has the text",
         {asks(true, 10ms), on(On::bound_fired)},
         {timer(Do::arm_quiet, 400ms), act(Do::cancel_timers), log(kTookIt),
          tell(PasteOutcome::taken)},
         {take(image())}},
        {"a user's copy during the wait stays: nothing older is written over it",
         {on(On::lost)},
         {log(copied), act(Do::cancel_timers), tell(PasteOutcome::unknown), act(Do::go_on_later)},
         {}},
        {"a copy made while the application reads: it has the text, the copy stays",
         {asks(true, 10ms), on(On::lost)},
         {timer(Do::arm_quiet, 400ms), act(Do::cancel_timers), log(kTookIt),
          tell(PasteOutcome::taken), act(Do::go_on_later)},
         {}},
        {"the next dictation ends the wait",
         {on(On::next_dictation), on(On::bound_fired), on(On::quiet_fired)},
         {log(next), act(Do::cancel_timers), tell(PasteOutcome::not_taken), act(Do::go_on_later)},
         {take(image())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Paste r;
        paste_offered(r);
        EXPECT_EQ(r.feed(c.events), c.actions);
        EXPECT_EQ(r.p.delivery(), Delivery::ended);
        EXPECT_EQ(r.feed({on(On::keystroke_done)}), c.at_done);
        EXPECT_EQ(r.p.state(), State::none);
    }
}

TEST(PasteConversationTest, TheNextDictationDuringTheKeysUpWaitEndsTheKeystrokesWaitOnceItIsOut) {
    // The press that starts the next dictation holds the keys: the keystroke goes out after it.
    Paste r;
    r.feed({write(1, true, "hi"), read(image()), on(On::keystroke_coming)});
    EXPECT_EQ(r.feed({on(On::next_dictation)}), std::vector<Action>{});
    EXPECT_EQ(r.feed({start(), on(On::keystroke_sent)}),
              (std::vector<Action>{
                  act(Do::cancel_timers), timer(Do::arm_bound, 5000ms),
                  log("[paste] The next dictation ended the wait for the application; the "
                      "clipboard is restored"),
                  act(Do::cancel_timers), act(Do::go_on_later), tell(PasteOutcome::not_taken)}));
    EXPECT_EQ(r.feed({on(On::keystroke_done)}), std::vector<Action>{take(image())});

    // A keystroke of a later paste is not ended by it.
    r.feed({write(2, true, "later"), read(image()), on(On::keystroke_coming)});
    EXPECT_EQ(r.feed({start(), on(On::keystroke_sent)}),
              (std::vector<Action>{act(Do::cancel_timers), timer(Do::arm_bound, 5000ms)}));
    EXPECT_EQ(r.p.delivery(), Delivery::waiting);
}

TEST(PasteConversationTest, TheUsersNewestCopyIsReadWhenOtherProgramsTakeTheClipboardMeanwhile) {
    Paste r;
    EXPECT_EQ(r.feed({write(1, true, "hi"), read(image(), true), read(image(), true)}),
              (std::vector<Action>{act(Do::read_users), act(Do::read_users), act(Do::read_users)}));
    // A third change still gives way: the last read is kept.
    EXPECT_EQ(r.feed({read(text_of("copy"), true, ClipboardKept::owner_silent)}),
              (std::vector<Action>{take(text_of("hi")), written(1, ClipboardKept::owner_silent)}));
    EXPECT_EQ(r.feed({on(On::paste_over)}), std::vector<Action>{take(text_of("copy"))});
}

TEST(PasteConversationTest, AReadKeptWhenItsOwnerLeftWithoutASuccessorComesBack) {
    // A file manager's cut gives the clipboard up once read: the reader's read is the user's.
    Paste r;
    EXPECT_EQ(r.feed({write(1, true, "hi"), on(On::lost), read(image())}),
              (std::vector<Action>{act(Do::read_users), take(text_of("hi")), written(1)}));
    EXPECT_EQ(r.feed({on(On::paste_over)}), std::vector<Action>{take(image())});

    // Nothing was on the clipboard: it is left without an owner again.
    Paste empty;
    empty.feed({write(1, true, "hi"), read(nullptr), on(On::paste_over)});
    EXPECT_FALSE(empty.p.owned());
    Paste none;
    EXPECT_EQ(
        none.feed({write(1, true, "hi"), read(std::make_shared<std::vector<SelectionTarget>>()),
                   on(On::paste_over)}),
        (std::vector<Action>{act(Do::read_users), take(text_of("hi")), written(1),
                             act(Do::give_up)}));
}

TEST(PasteConversationTest, APageThatEndsBeforeTheTextIsOnStillGetsTheUsersClipboardBack) {
    Paste r;
    EXPECT_EQ(r.feed({write(1, true, "hi"), on(On::paste_over)}),
              std::vector<Action>{act(Do::read_users)});
    EXPECT_EQ(r.p.state(), State::keeping_over);
    EXPECT_EQ(r.feed({read(image())}),
              (std::vector<Action>{take(text_of("hi")), written(1), take(image())}));
    EXPECT_EQ(r.p.state(), State::none);
}

TEST(PasteConversationTest, WritesWaitForTheKeystrokeAndTheNextPasteKeepsTheFirstsClipboard) {
    Paste r;
    paste_offered(r);
    // The user's own copy and a second paste wait while the text is being delivered.
    EXPECT_EQ(r.feed({write(2, true, "second"), write(3, false, "mine")}), std::vector<Action>{});
    EXPECT_EQ(r.feed({asks(true, 10ms), on(On::quiet_fired)}),
              (std::vector<Action>{timer(Do::arm_quiet, 400ms), act(Do::cancel_timers),
                                   log(kTookIt), tell(PasteOutcome::taken)}));
    // The keystroke's command is not over yet: still nothing.
    EXPECT_EQ(r.feed({on(On::idle)}), std::vector<Action>{});
    // Then the user's clipboard comes back first, the second paste keeps it again, and the
    // user's copy replaces what was kept.
    EXPECT_EQ(r.feed({on(On::keystroke_done)}),
              (std::vector<Action>{take(image()), act(Do::end_keeping), take(text_of("second")),
                                   written(2), take(text_of("mine")), written(3)}));
    EXPECT_EQ(r.p.state(), State::none);
    EXPECT_EQ(r.feed({on(On::paste_over)}), std::vector<Action>{});

    // A paste whose text is still on: the next one takes its place, and the user's comes back.
    Paste twice;
    twice.feed({write(1, true, "a"), read(image())});
    EXPECT_EQ(twice.feed({write(2, true, "b")}),
              (std::vector<Action>{take(text_of("b")), written(2)}));
    EXPECT_EQ(twice.feed({on(On::paste_over)}), std::vector<Action>{take(image())});
}

TEST(PasteConversationTest, AKeystrokeNotSentWaitsForNothing) {
    Paste r;
    r.feed({write(1, true, "hi"), read(image()), on(On::keystroke_coming), start()});
    EXPECT_EQ(r.feed({on(On::keystroke_not_sent)}),
              (std::vector<Action>{act(Do::cancel_timers), act(Do::go_on_later)}));
    EXPECT_EQ(r.p.delivery(), Delivery::none);
    EXPECT_EQ(r.feed({on(On::keystroke_done)}), std::vector<Action>{take(image())});

    // A second keystroke for the same text that does not go out: the first's listener still
    // waits, and is told once.
    Paste again;
    paste_offered(again);
    EXPECT_EQ(again.feed({start(), on(On::keystroke_not_sent)}),
              (std::vector<Action>{act(Do::cancel_timers), timer(Do::arm_bound, 5000ms)}));
    EXPECT_EQ(
        again.feed({on(On::bound_fired), on(On::keystroke_sent)}),
        (std::vector<Action>{
            log("[paste] No application asked for the pasted text in time; the clipboard "
                "is restored"),
            act(Do::cancel_timers), tell(PasteOutcome::not_taken), tell(PasteOutcome::not_taken)}));

    // The clipboard was another program's at the keystroke: its content stays, and so it is.
    Paste lost;
    lost.feed({write(1, true, "hi"), read(image()), on(On::lost), on(On::keystroke_coming)});
    EXPECT_EQ(lost.feed({start(false), on(On::keystroke_sent), on(On::keystroke_done)}),
              (std::vector<Action>{
                  log("[paste] Another program took the clipboard before the paste keystroke; its "
                      "content stays"),
                  tell(PasteOutcome::unknown)}));
}

TEST(PasteConversationTest, AClipboardThatCannotBeTakenIsSaidAndNothingIsGivenBack) {
    Paste r;
    r.refuse = true;
    EXPECT_EQ(r.feed({write(1, true, "hi"), read(image()), on(On::paste_over)}),
              (std::vector<Action>{
                  act(Do::read_users),
                  take(text_of("hi")),
                  log("[paste] The clipboard could not be taken over; the text was not pasted"),
                  {Do::not_written, 1}}));
    EXPECT_EQ(r.p.state(), State::none);
}

TEST(PasteConversationTest, QuittingGivesTheUsersClipboardBackAndWritesNothingElse) {
    Paste r;
    paste_offered(r);
    r.feed({write(2, false, "mine")});
    EXPECT_EQ(r.feed({on(On::hand_over)}),
              (std::vector<Action>{act(Do::cancel_timers), take(image())}));
    EXPECT_EQ(take(r.p.serving()), take(image()));  // by content
}

}  // namespace
}  // namespace mx::shell
