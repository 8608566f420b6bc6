// Operations on the windows by label. Main thread only; an unknown label is a no-op / false.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mx::shell {

std::vector<std::string> window_labels();
bool window_exists(std::string_view label);
void window_show(std::string_view label);
void window_hide(std::string_view label);
bool window_is_visible(std::string_view label);
void window_center(std::string_view label);
// Lets the window accept the focus and gives it the keyboard, remembering the window that
// had it before when that is not one of ours (for window_set_focusable).
void window_set_focus(std::string_view label);
// Whether the window accepts the focus. Refusing it while the window still has the keyboard
// hands the keyboard back to the window remembered by window_set_focus; a window the user
// has chosen since keeps it.
void window_set_focusable(std::string_view label, bool focusable);
void window_minimize(std::string_view label);
void window_maximize(std::string_view label);
void window_unmaximize(std::string_view label);
bool window_is_maximized(std::string_view label);
void window_close(std::string_view label);
void window_start_dragging(std::string_view label);

// How much larger than its own pixels WebKit draws a page, beyond GDK's scale: the font
// resolution over 96 dpi (Xft.dpi, as GTK has it). 1 at 96 dpi; 2 on a screen made readable with
// Xft.dpi 192 and no GDK scaling, where a window must be twice as large to hold its page.
double page_zoom();

// Holds a window the user may not resize at a size of the program's: GTK asks for that size
// and gives the window manager it as the least and the most size. (GTK's own hold on such a
// window follows the size the X server last reported, which lags behind while a resize is on
// its way, and the window manager then keeps the window at the old size.)
void fix_window_size(GtkWindow* window, int width, int height);

// `handler` runs on the main thread with the window's label whenever the web process of its
// page has ended (it crashed, say), after the log line and before the page is loaded again: the
// program puts right what it kept for that page (a recording the page had started).
void on_page_process_ended(std::function<void(const std::string& label)> handler);

// While the page of `label` is down (its web process ended too often): when it is loaded again.
// None while it is up or loading.
std::optional<std::chrono::steady_clock::time_point> page_down_until(std::string_view label);
// Whether the document in `label`'s window listens for `event` (false while it has no process).
bool page_listens(std::string_view label, std::string_view event);

// Runs `fn` once on the main thread when no window's page is loading any more (at once when
// none is), or after `latest` when one is still loading then: for work that start-up need not
// wait for and that would only slow the pages down while they load.
void when_pages_loaded(std::function<void()> fn, std::chrono::milliseconds latest);

// Makes a window being created transparent: an RGBA visual where the screen has one, and the
// web view's background clear while the screen is composited, else `opaque` ("#rrggbb": with
// nothing to show through, clear parts would be black). Follows the compositor as it comes and
// goes. Before the window is realized.
void make_transparent(GtkWindow* window, WebKitWebView* view, const std::string& opaque);

}  // namespace mx::shell
