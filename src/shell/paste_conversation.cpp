#include "shell/paste_conversation.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace mx::shell {
namespace {

using State = PasteConversation::State;
using Delivery = PasteConversation::Delivery;
using On = PasteConversation::On;

// What happens to the paste's text on the clipboard.
enum class Step {
    end,      // nothing will come for it any more: the keystroke was delivered or not sent, or
              // the page says the paste is over
    lost,     // another program took the clipboard
    kept,     // the user's clipboard was read; the text goes on
    refused,  // the clipboard could not be taken for it
};

struct PasteRow {
    State from;
    Step step;
    State to;
};

// A step no row matches changes nothing. While the user's clipboard is read, another program
// taking the clipboard changes nothing: the read follows the new owner.
constexpr PasteRow kPasteTable[] = {
    {State::keeping, Step::end, State::keeping_over},
    {State::offered, Step::end, State::over},
    {State::offered, Step::lost, State::none},
    {State::over, Step::lost, State::none},
    {State::keeping, Step::kept, State::offered},
    {State::keeping_over, Step::kept, State::over},
    {State::offered, Step::refused, State::none},
    {State::over, Step::refused, State::none},
};

State step(State s, Step st) {
    for (const PasteRow& r : kPasteTable)
        if (r.from == s && r.step == st) return r.to;
    return s;
}

// What runs once a row's delivery has ended: the held writes at once, or on the loop's next
// turn, once the request in hand is answered (the held writes replace the data it is answered
// from).
enum class Then { go_on, later };

struct DeliveryRow {
    std::optional<Delivery> from;  // none: waiting or being read
    On on;
    PasteOutcome outcome;
    const char* line;  // logged first
    Then then;
};

// How the wait of a keystroke under way ends; the first row that matches is taken, and events
// of a delivery that is not under way change nothing.
constexpr DeliveryRow kDeliveryTable[] = {
    // Reading when another program takes the clipboard: it has the text.
    {Delivery::being_read, On::lost, PasteOutcome::taken, nullptr, Then::later},
    {Delivery::waiting, On::lost, PasteOutcome::unknown,
     "[paste] Another program took the clipboard before the application asked for the pasted "
     "text; its content stays",
     Then::later},
    // Still reading at the bound: it has the text by now, or never gets it whole.
    {Delivery::being_read, On::bound_fired, PasteOutcome::taken, nullptr, Then::go_on},
    {Delivery::waiting, On::bound_fired, PasteOutcome::not_taken,
     "[paste] No application asked for the pasted text in time; the clipboard is restored",
     Then::go_on},
    {std::nullopt, On::quiet_fired, PasteOutcome::taken, nullptr, Then::go_on},
    {Delivery::being_read, On::next_dictation, PasteOutcome::taken, nullptr, Then::later},
    {Delivery::waiting, On::next_dictation, PasteOutcome::not_taken,
     "[paste] The next dictation ended the wait for the application; the clipboard is restored",
     Then::later},
};

bool matches(const DeliveryRow& r, Delivery d, On on) {
    return r.on == on && (!r.from || *r.from == d);
}

PasteConversation::Action log(const char* line) {
    return {PasteConversation::Do::log, 0, nullptr, ClipboardKept::whole, {}, {}, line};
}

SelectionTargets targets_of(const std::string& text) {
    return std::make_shared<const std::vector<SelectionTarget>>(text_targets(text));
}

}  // namespace

bool PasteConversation::Action::operator==(const Action& a) const {
    const bool same_line = line == a.line || (line && a.line && std::strcmp(line, a.line) == 0);
    const bool same_content = content == a.content || (content && a.content && [&] {
                                  if (content->size() != a.content->size()) return false;
                                  for (std::size_t i = 0; i < content->size(); ++i)
                                      if ((*content)[i].name != (*a.content)[i].name ||
                                          (*content)[i].bytes != (*a.content)[i].bytes)
                                          return false;
                                  return true;
                              }());
    return what == a.what && id == a.id && same_content && kept == a.kept && wait == a.wait &&
           outcome == a.outcome && same_line;
}

void PasteConversation::end_paste() { state_ = step(state_, Step::end); }

// The delivery ends: whoever waits for its outcome is told, and the paste is over.
void PasteConversation::finish(PasteOutcome outcome, std::vector<Action>& out) {
    out.push_back({Do::cancel_timers});
    end_paste();
    if (delivery_ == Delivery::none || outcome_) return;
    delivery_ = Delivery::ended;
    if (outcome == PasteOutcome::taken)
        out.push_back(log("[paste] The application in front took the pasted text"));
    outcome_ = outcome;
    if (listeners_ > 0) out.push_back({Do::tell, 0, nullptr, ClipboardKept::whole, {}, outcome});
    listeners_ = 0;
}

void PasteConversation::deliver(const Event& e, std::vector<Action>& out) {
    if (!delivering()) return;
    // The application in front reads the clipboard with a few requests (a list of targets and the
    // text, then both again, within milliseconds), and the text stays until it has been quiet for
    // a while: once the user's clipboard is back, what it asks next would get that, or make it
    // give up its paste. A list of targets alone is not a paste. Requests of other programs, such
    // as a clipboard manager reading every new text, do not count.
    if (e.on == On::request) {
        if (!e.from_front) return;
        if (e.for_data && delivery_ == Delivery::waiting) {
            delivery_ = Delivery::being_read;
            first_asked_ = e.at;
        }
        if (delivery_ != Delivery::being_read) return;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first_asked_ + kPasteReadBound - e.at);
        const auto wait = std::clamp(left, std::chrono::milliseconds(0), kPasteQuietTime);
        out.push_back({Do::arm_quiet, 0, nullptr, ClipboardKept::whole, wait});
        return;
    }
    const auto row =
        std::find_if(std::begin(kDeliveryTable), std::end(kDeliveryTable),
                     [&](const DeliveryRow& r) { return matches(r, delivery_, e.on); });
    if (row == std::end(kDeliveryTable)) return;
    if (row->line) out.push_back(log(row->line));
    finish(row->outcome, out);
    if (row->then == Then::go_on) go_on(out);
    if (row->then == Then::later) out.push_back({Do::go_on_later});
}

void PasteConversation::take(SelectionTargets content, Taking taking, std::vector<Action>& out) {
    taking_ = taking;
    asked_ = content;
    out.push_back({Do::take, 0, std::move(content)});
}

// The user's clipboard goes back: what was kept, or no owner when nothing was.
void PasteConversation::give_back(Taking taking, std::vector<Action>& out) {
    state_ = State::none;
    SelectionTargets users = std::move(users_);
    users_ = nullptr;
    if (!owned_) return;  // not ours to give back any more
    if (users) return take(std::move(users), taking, out);
    out.push_back({Do::give_up});
    owned_ = false;
    serving_ = nullptr;
}

// The writes held back go ahead, once no keystroke waits for its application and no reading or
// taking is under way; a paste that is over gives the user's clipboard back first.
void PasteConversation::go_on(std::vector<Action>& out) {
    while (!delivering() && keystrokes_coming_ == 0 && taking_ == Taking::nothing &&
           state_ != State::keeping && state_ != State::keeping_over) {
        if (state_ == State::over) {
            give_back(Taking::give_back, out);
            continue;
        }
        if (waiting_.empty()) return;
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
        kept_ = ClipboardKept::whole;
        if (!current_->paste) {
            // The user's own copy replaces whatever was kept for them.
            state_ = State::none;
            users_ = nullptr;
        } else if (state_ == State::offered && owned_) {
            // The user's clipboard is kept already: this text takes the earlier paste's place.
        } else if (owned_) {
            // Ours is the user's clipboard (their own copy through us): it is what is kept.
            out.push_back({Do::end_keeping});
            users_ = serving_;
            state_ = State::offered;
        } else {
            // Without an owner the reader may still hold the read of one that left: read it then.
            state_ = State::keeping;
            reads_ = 1;
            out.push_back({Do::read_users});
            return;
        }
        take(targets_of(current_->text), Taking::write, out);
    }
}

void PasteConversation::taken(bool ok, std::vector<Action>& out) {
    const Taking taking = std::exchange(taking_, Taking::nothing);
    owned_ = ok;
    serving_ = ok ? std::move(asked_) : nullptr;
    asked_ = nullptr;
    if (taking == Taking::write && current_) {
        const Write w = std::move(*current_);
        current_.reset();
        if (ok) {
            out.push_back({Do::written, w.id, nullptr, kept_});
        } else {
            if (w.paste)
                out.push_back(
                    log("[paste] The clipboard could not be taken over; the text was not pasted"));
            out.push_back({Do::not_written, w.id});
            state_ = step(state_, Step::refused);
            users_ = nullptr;
        }
    }
    if (taking != Taking::hand_over) go_on(out);
}

auto PasteConversation::handle(const Event& e) -> std::vector<Action> {
    std::vector<Action> out;
    switch (e.on) {
        case On::write:
            waiting_.push_back({e.id, e.paste, e.text});  // behind the held ones, which go first
            go_on(out);
            break;
        case On::read_done:
            if (state_ != State::keeping && state_ != State::keeping_over) break;
            // Another program took the clipboard meanwhile: it holds the user's newest copy.
            if (e.changed && reads_ < kPasteMostReads) {
                ++reads_;
                out.push_back({Do::read_users});
                break;
            }
            kept_ = e.kept;
            users_ = e.content && !e.content->empty() ? e.content : nullptr;
            state_ = step(state_, Step::kept);
            take(targets_of(current_->text), Taking::write, out);
            break;
        case On::taken:
            if (taking_ != Taking::nothing) taken(e.ok, out);
            break;
        case On::idle:
            go_on(out);
            break;
        case On::keystroke_coming:
            ++keystrokes_coming_;
            break;
        case On::keystroke_done:
            if (keystrokes_coming_ > 0) --keystrokes_coming_;
            if (keystrokes_coming_ == 0) next_began_ = false;
            end_paste();
            go_on(out);
            break;
        case On::paste_over:
            end_paste();
            go_on(out);
            break;
        case On::keystroke_start:
            if (!e.ok) {
                out.push_back(
                    log("[paste] Another program took the clipboard before the paste keystroke; "
                        "its content stays"));
                delivery_ = Delivery::ended;
                outcome_ = PasteOutcome::unknown;
                if (listeners_ > 0)
                    out.push_back({Do::tell, 0, nullptr, ClipboardKept::whole, {}, *outcome_});
                listeners_ = 0;
                break;
            }
            // A second keystroke for the same text: whoever waits for the first waits for this.
            if (!delivering()) listeners_ = 0;
            delivery_ = Delivery::waiting;
            outcome_.reset();
            out.push_back({Do::cancel_timers});
            out.push_back({Do::arm_bound, 0, nullptr, ClipboardKept::whole, kPasteDeliveryBound});
            // The press of the next dictation held the keys it waited for.
            if (std::exchange(next_began_, false)) deliver({On::next_dictation}, out);
            break;
        case On::keystroke_sent:
            ++listeners_;
            if (delivery_ == Delivery::none || outcome_) {
                out.push_back({Do::tell,
                               0,
                               nullptr,
                               ClipboardKept::whole,
                               {},
                               outcome_.value_or(PasteOutcome::unknown)});
                listeners_ = 0;
            }
            break;
        case On::keystroke_not_sent: {
            // An earlier keystroke for the same text still waits for its application.
            if (delivery_ != Delivery::none && listeners_ > 0) break;
            const bool was = delivering();
            delivery_ = Delivery::none;
            outcome_.reset();
            if (!was) break;
            out.push_back({Do::cancel_timers});
            out.push_back({Do::go_on_later});
            break;
        }
        case On::lost:
            // The keystroke delivers the new owner's content, not ours, and nothing older may be
            // written over it.
            owned_ = false;
            serving_ = nullptr;
            state_ = step(state_, Step::lost);
            users_ = nullptr;
            deliver(e, out);
            break;
        case On::next_dictation:
            if (keystrokes_coming_ > 0) next_began_ = true;
            deliver(e, out);
            break;
        case On::request:
        case On::bound_fired:
        case On::quiet_fired:
            deliver(e, out);
            break;
        case On::hand_over:
            out.push_back({Do::cancel_timers});
            if (delivering()) delivery_ = Delivery::ended;
            // A paste's own text is never handed over: the user's clipboard takes its place.
            if (state_ == State::offered || state_ == State::over)
                give_back(Taking::hand_over, out);
            break;
    }
    return out;
}

}  // namespace mx::shell
