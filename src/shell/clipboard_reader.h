// Reading another program's clipboard, whole, so that it can be given back after a paste: the
// targets its owner offers (an image, html with its text, a list of files). Main thread only.
//
// Programs make many forms only when asked, one request at a time, and a large image takes them
// seconds. So for a dictation the clipboard is kept from the recording's start, and read again
// whenever another program takes it meanwhile; a paste-last reads it at its press. The forms
// that matter come first: the text, then html, then the owner's own image form. The other
// encodings of the same picture (bmp, tiff, ico, jpeg ...) are not asked for: each is seconds of
// work for the owner, and every reader of images takes the first form.
//
// Every transfer stops at its bounds as it goes: an owner silent for kOwnerSilenceBound, to us
// and to every other program, is given up, one still answering has kOwnerAnswerBound for each form
// and between two pieces of one, a paste waits at most kClipboardReadBound for a read still under
// way, and no more than kClipboardKeptBytes in kClipboardTargetsKept targets are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "shell/selection_owner.h"

namespace mx::shell {

// An owner that has answered nothing by then (not even its list of targets), nor any other
// program meanwhile (one that asked before us), is given up.
inline constexpr std::chrono::milliseconds kOwnerSilenceBound{1500};
// How long an owner that has answered may take for each further form, and between two pieces of
// a form sent in pieces.
inline constexpr std::chrono::milliseconds kOwnerAnswerBound{5000};
// How long a paste waits for a read still under way; what has come by then is kept.
inline constexpr std::chrono::milliseconds kClipboardReadBound{4000};
// How much is kept at most, all targets together; a target that does not fit is left out.
inline constexpr std::size_t kClipboardKeptBytes = std::size_t{32} << 20;
// How many targets are kept at most: every target asked for is a request the owner answers.
inline constexpr std::size_t kClipboardTargetsKept = 64;

// What was read of the clipboard, and what of it could not be kept.
struct ClipboardRead {
    std::vector<SelectionTarget> targets;  // in the order the owner offered them
    std::vector<std::string> too_large;    // left out: beyond kClipboardKeptBytes
    std::vector<std::string> unanswered;   // the owner did not hand them over (in time)
    std::vector<std::string> left_out;     // offered beyond the kClipboardTargetsKept first
    bool owner_silent = false;             // not even its list of targets came
    bool whole() const {
        return too_large.empty() && unanswered.empty() && left_out.empty() && !owner_silent;
    }
};

// A dictation's recording starts (or a paste-last is pressed): from now on the clipboard's
// content is kept, read at once and again whenever another program takes the clipboard, until
// the next read_clipboard. Nothing is read while this program owns the clipboard. An owner that
// gives the clipboard up with nobody after it (a file manager's cut, once read) leaves its read
// kept.
void keep_users_clipboard();

// What is kept of the clipboard's owner now: the read made while keeping, once it is over
// (within kClipboardReadBound), or a read made now. `done` runs on a later turn of the main
// loop; the keeping ends with it.
void read_clipboard(std::function<void(ClipboardRead)> done);

// A paste that needs no read (this program owns the clipboard, or nobody does): the keeping ends.
void end_keeping();

// Whether the X window is one of this program's own (GTK's connection, or its clipboard's
// owner), not another program's that GDK has come to know, such as one that asked for what this
// program owns.
bool this_programs_window(unsigned long window);

// A connection of this program's own to its display, whose events `drain` handles from the main
// loop, with the clipboard's owner changes (XFixes's events of `fixes_mask`) on it. Null, logged
// with `what`, when the display cannot be reached.
struct ClipboardConnection {
    _XDisplay* d = nullptr;
    unsigned long clipboard = 0;  // the CLIPBOARD atom
    int fixes_event = -1;         // XFixes's selection notify, -1 without the extension
};
ClipboardConnection open_clipboard_connection(unsigned long fixes_mask, void (*drain)(),
                                              const char* what);

}  // namespace mx::shell
