// The settings tab's two shortcut fields on the product page in WebKitGTK, the engine users
// have: the mouse and the keys go through XTest on an X server of the test's own, as a person
// presses them, and what the page stored is read from the settings table. The capture tests'
// common ground.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace mx::test {

// This process's connection to the test's X server (GDK's).
Display* xdpy();

std::string setting(const char* key);
void store(const char* key, const char* value);

// The `n`th shortcut field of the settings tab (0 dictation, 1 paste), in page terms.
std::string field_js(int n);
bool capturing(int n);
// The field's key caps, as a JSON list.
std::string caps(int n);
// A click on the field's middle, on the screen, once the field is in view and holds still (a
// Space pressed on the page scrolls it away, smoothly).
void click_field(int n);
// The refusal shown under the `n`th shortcut field as JSON text, "\"\"" when none.
std::string refusal(int n);

// Counts the key-downs the page's window has heard from now on: how a test knows that keys it
// pressed have arrived, whatever they did.
void count_keys();
bool keys_arrived(int n);

// A second X client, as another program: whether it could grab `code` with `mask` (and the
// lock variants) now, or holds such a grab for as long as it lives.
class OtherProgram {
  public:
    OtherProgram();
    ~OtherProgram();
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    bool grab(unsigned code, unsigned mask);

  private:
    Display* dpy_;
};
bool free_to_grab(unsigned code, unsigned mask);

// Waits until the shortcut of `text` is grabbed: the page stores a capture before the core
// registers it. Only then may another program's grab test the key, which it would take from
// a registration still on its way.
bool registered(const char* text);

// Keys by their evdev places, the same on every layout: what a person's fingers press.
namespace place {
inline constexpr unsigned char k1 = 10, k5 = 14, tab = 23, enter = 36, q = 24, w = 25, i = 31,
                               s = 39, d = 40, l = 46, p = 33, menu = 135, semicolon = 47,
                               quote = 48, backquote = 49, shift = 50, lsgt = 94, ctrl = 37,
                               alt = 64, super = 133, altgr = 108, play = 172, pause = 209,
                               henkan = 100, hiragana_katakana = 101, muhenkan = 102;
}  // namespace place

// The time between two key events of a person's chord, kept by the X server (XTest's delay):
// a page that reads a key before the next arrives sees them one by one, as from a person.
inline constexpr std::chrono::milliseconds kKeyGap{35};

// The key at `code` goes down or up, `kKeyGap` after the key event before it.
void key_at(unsigned char code, bool down);

// The keys at `mods` go down in order, the key at `k` goes down and up, the modifiers come up.
void chord_at(const std::vector<unsigned char>& mods, unsigned char k);

// The shortcuts' events the recorder window's page hears from now on, as a JSON list.
void listen_for_shortcuts();
std::string heard();

// The test app with the product page in the settings window, shown and given the keyboard.
class ShortcutFieldsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    // Back to the test page once the product page's commands have all been answered: the
    // settings tab lists the microphones on the general lane, and a process that ends while
    // the audio library loads its plugins can crash on the way out.
    static void TearDownTestSuite();
    // The product page loaded afresh on these settings, once its fields show the key caps
    // `shown` (both fields' caps as one JSON list of two lists).
    static void load_page(const char* hotkey, const char* paste, const std::string& shown);
};

}  // namespace mx::test
