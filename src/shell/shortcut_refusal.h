// Why a shortcut was refused or is not in force: a reason and its arguments, carried as a value
// and made into words only where the log or a page says them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/json.h"

namespace mx::shell {

// Each reason has one English form, which the logs and the commands' errors give; a page says
// it in its own language from the reason's name and its arguments.
enum class Refused {
    invalid_dictate,  // "Invalid dictate hotkey: {}"
    invalid_paste,    // "Invalid paste hotkey: {}"
    typing_key,       // "{} is a typing key: a shortcut needs Ctrl, Alt or Super with it"
    taken,            // "{} is already taken by another program"
    is_dictation,     // "{} is already the dictation shortcut"
    is_paste,         // "{} is already the paste-last shortcut"
    keyless_now,      // "the key of {} is not on this keyboard any more"
    keyless,          // "the key of {} is not on this keyboard"
    is_registered,    // "HotKey already registered: {}"
    not_registered,   // "{} is not registered"
    // Not a refusal: in force, on another key than the one it was registered on.
    moved,  // "{} is on another key now: the one that gives it in the layout in use"
    // Taken, and by the copy of the program already running beside this one; without its
    // process while that copy is still writing its id.
    running_copy,          // "{} is held by Murmelix, which is already running (process {process})"
    running_copy_unnamed,  // "{} is held by Murmelix, which is already running"
    // Said in the core's words alone.
    x_error,     // "the X server refused the shortcut {} (error {x_error})"
    no_display,  // "global shortcuts need an X11 display"
};

struct Refusal {
    Refused why;
    // The shortcut it concerns: the text given for a text refused as such (invalid_dictate,
    // invalid_paste, typing_key), else its accelerator_text().
    std::string shortcut;
    int x_error = 0;   // the X server's error code, for x_error
    long process = 0;  // the running copy's process, for running_copy
    bool operator==(const Refusal&) const = default;
};

// The English form.
std::string refusal_text(const Refusal& r);

// The page's form: {"message": text}, and for a reason a page knows its name and the shortcut
// it concerns (and the running copy's process): {"message": "Control+Shift+Z is already taken
// by another program", "reason": "taken", "args": {"shortcut": "Control+Shift+Z"}}.
ordered_json refusal_json(const Refusal& r);

// Put in force, or the refusal why not.
class [[nodiscard]] ShortcutStatus {
  public:
    ShortcutStatus() = default;
    ShortcutStatus(Refusal r) : refusal_(std::move(r)) {}

    bool ok() const { return !refusal_; }
    explicit operator bool() const { return ok(); }
    const Refusal& refusal() const { return *refusal_; }

  private:
    std::optional<Refusal> refusal_;
};

}  // namespace mx::shell
