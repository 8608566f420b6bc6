/*
 * Turns a Refusal into words in two forms. refusal_text gives the fixed English sentence for each
 * reason, with the shortcut, the process or the X error put in. refusal_json wraps that sentence
 * for a page and adds the reason's name and its arguments when the page can say it in its own
 * language. reason_name decides which reasons a page is given by name.
 */
#include "shell/shortcut_refusal.h"

#include <fmt/format.h>

namespace mx::shell {
namespace {

// The name a page knows a reason by; none for one said in the core's words alone.
const char* reason_name(Refused why) {
    switch (why) {
        case Refused::invalid_dictate:
            return "invalid_dictate";
        case Refused::invalid_paste:
            return "invalid_paste";
        case Refused::typing_key:
            return "typing_key";
        case Refused::taken:
            return "taken";
        case Refused::is_dictation:
            return "is_dictation";
        case Refused::is_paste:
            return "is_paste";
        case Refused::keyless_now:
            return "keyless_now";
        case Refused::keyless:
            return "keyless";
        case Refused::is_registered:
            return "is_registered";
        case Refused::not_registered:
            return "not_registered";
        case Refused::moved:
            return "moved";
        case Refused::running_copy:
            return "running_copy";
        case Refused::running_copy_unnamed:
            return "running_copy_unnamed";
        // These two have no name, so their JSON carries the English message alone.
        case Refused::x_error:
        case Refused::no_display:
            break;
    }
    return nullptr;
}

}  // namespace

std::string refusal_text(const Refusal& r) {
    const std::string& s = r.shortcut;
    switch (r.why) {
        case Refused::invalid_dictate:
            return "Invalid dictate hotkey: " + s;
        case Refused::invalid_paste:
            return "Invalid paste hotkey: " + s;
        case Refused::typing_key:
            return s + " is a typing key: a shortcut needs Ctrl, Alt or Super with it";
        case Refused::taken:
            return s + " is already taken by another program";
        case Refused::is_dictation:
            return s + " is already the dictation shortcut";
        case Refused::is_paste:
            return s + " is already the paste-last shortcut";
        case Refused::keyless_now:
            return "the key of " + s + " is not on this keyboard any more";
        case Refused::keyless:
            return "the key of " + s + " is not on this keyboard";
        case Refused::is_registered:
            return "HotKey already registered: " + s;
        case Refused::not_registered:
            return s + " is not registered";
        case Refused::moved:
            return s + " is on another key now: the one that gives it in the layout in use";
        case Refused::running_copy:
            // Only this reason and x_error put a number into the sentence; the other reasons
            // ignore the Refusal's number fields.
            return fmt::format("{} is held by Murmelix, which is already running (process {})", s,
                               r.process);
        case Refused::running_copy_unnamed:
            return s + " is held by Murmelix, which is already running";
        case Refused::x_error:
            return fmt::format("the X server refused the shortcut {} (error {})", s, r.x_error);
        case Refused::no_display:
            // The shortcut is not used here, so it may be empty.
            return "global shortcuts need an X11 display";
    }
    // A value outside the listed enumerators gives the bare shortcut.
    return s;
}

ordered_json refusal_json(const Refusal& r) {
    ordered_json out = {{"message", refusal_text(r)}};
    // Without its shortcut (one never given a text) the reason has nothing to say.
    const char* name = reason_name(r.why);
    // For example, taken with "Control+Shift+Z" gets reason and args; the same with an empty
    // shortcut, or x_error with any shortcut, gets only the message.
    if (name && !r.shortcut.empty()) {
        out["reason"] = name;
        out["args"] = {{"shortcut", r.shortcut}};
        // process is added only for running_copy; running_copy_unnamed carries the shortcut alone.
        if (r.why == Refused::running_copy) out["args"]["process"] = r.process;
    }
    return out;
}

}  // namespace mx::shell
