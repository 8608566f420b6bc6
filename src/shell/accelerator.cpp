#include "shell/accelerator.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace mx::shell {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Unicode White_Space other than the ASCII blanks, as UTF-8.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                            "\u2029", "\u202f", "\u205f", "\u3000"};

// The length of the white space `s` starts (front) or ends (back) with: 0 when none.
size_t space_at(std::string_view s, bool front) {
    if (s.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(front ? s.front() : s.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto sp : kWideSpaces)
        if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
    return 0;
}

struct Named {
    const char* name;
    unsigned long keysym;
};

// Compared without regard to case; the first name of a keysym is the one messages show.
constexpr Named kNamedKeys[] = {
    {"Space", XK_space},
    {"Enter", XK_Return},
    {"Return", XK_Return},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape},
    {"Esc", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Del", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Up", XK_Up},
    {"Down", XK_Down},
    {"Left", XK_Left},
    {"Right", XK_Right},
    {"Plus", XK_plus},
    {"Minus", XK_minus},
    {"PrintScreen", XK_Print},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"Comma", XK_comma},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"Backquote", XK_grave},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backslash", XK_backslash},
    {"Equal", XK_equal},
    // The context menu key, by the key value a page's key event gives it.
    {"ContextMenu", XK_Menu},
    {"Menu", XK_Menu},
    // The keypad's keys by their places' names, as a page's key event has them: the same key
    // with Num Lock on or off.
    {"Numpad0", XK_KP_0},
    {"Numpad1", XK_KP_1},
    {"Numpad2", XK_KP_2},
    {"Numpad3", XK_KP_3},
    {"Numpad4", XK_KP_4},
    {"Numpad5", XK_KP_5},
    {"Numpad6", XK_KP_6},
    {"Numpad7", XK_KP_7},
    {"Numpad8", XK_KP_8},
    {"Numpad9", XK_KP_9},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadComma", XK_KP_Separator},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    // The key values a page receives for the media and volume keys. WebKitGTK names the
    // play and pause keys apart; "MediaPlayPause" is the play key's name elsewhere.
    {"MediaPlay", XF86XK_AudioPlay},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaPause", XF86XK_AudioPause},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
    {"MediaRecord", XF86XK_AudioRecord},
    {"MediaRewind", XF86XK_AudioRewind},
    {"MediaFastForward", XF86XK_AudioForward},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    // The Japanese keyboard's conversion keys, by the key values a page's key events give them.
    {"Convert", XK_Henkan},
    {"NonConvert", XK_Muhenkan},
    {"HiraganaKatakana", XK_Hiragana_Katakana},
    {"KanaMode", XK_Hiragana_Katakana},
};

// The keysym of one printable character other than "+", lower case for letters; none for
// anything else (more than one character, white space, a control character, invalid UTF-8).
std::optional<unsigned long> character_key(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const gunichar c = g_utf8_get_char_validated(token.data(), static_cast<gssize>(token.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
    if (g_utf8_next_char(token.data()) != token.data() + token.size()) return std::nullopt;
    if (!g_unichar_isprint(c) || g_unichar_isspace(c) || c == '+') return std::nullopt;
    // GDK has no lower case for Turkish İ; its key types i.
    if (c == 0x130) return XK_i;
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
}

// The character a keysym names as a key, upper case for letters; none for a key that types
// no character of its own. A letter whose upper case reads back as another key's keeps its own
// case: the upper case of Turkish ı is I, whose key types i, and that of Greek ς is Σ, whose
// key types σ.
std::optional<std::string> character_name(unsigned long keysym) {
    for (guint k : {gdk_keyval_to_upper(static_cast<guint>(keysym)), static_cast<guint>(keysym)}) {
        const gunichar c = gdk_keyval_to_unicode(k);
        if (c == 0 || !g_unichar_isprint(c) || g_unichar_isspace(c) || c == '+') continue;
        char utf8[8] = {};
        const std::string name(utf8, static_cast<size_t>(g_unichar_to_utf8(c, utf8)));
        if (character_key(name) == keysym) return name;
    }
    return std::nullopt;
}

std::optional<unsigned> modifier(const std::string& name) {
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
        return kControl;
    if (name == "cmd" || name == "command" || name == "super" || name == "meta") return kSuper;
    if (name == "alt" || name == "option") return kAlt;
    if (name == "altgr" || name == "altgraph") return kAltGr;
    if (name == "shift") return kShift;
    return std::nullopt;
}

std::optional<unsigned long> key(std::string_view token) {
    if (auto k = character_key(token)) return k;
    if (token.size() == 1) return std::nullopt;
    const std::string name = lower(token);
    if (name.size() >= 2 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
        int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24 && name[1] != '0') return XK_F1 + (n - 1);
        return std::nullopt;
    }
    if (name.starts_with("digit") && name.size() == 6 && std::isdigit(name[5]))
        return XK_0 + (name[5] - '0');
    if (name.starts_with("key") && name.size() == 4 && std::isalpha(name[3]))
        return XK_a + (name[3] - 'a');
    for (const auto& k : kNamedKeys)
        if (name == lower(k.name)) return k.keysym;
    return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    while (size_t n = space_at(s, true)) s.remove_prefix(n);
    while (size_t n = space_at(s, false)) s.remove_suffix(n);
    return s;
}

Result<Shortcut> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '+') {
            tokens.push_back(trim_white_space(text.substr(start, i - start)));
            start = i + 1;
        }
    Shortcut s;
    bool have_key = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        if (t.empty()) return err(fmt::format("empty part in accelerator \"{}\"", text));
        if (auto m = modifier(lower(t))) {
            if (have_key) return err(fmt::format("modifier after the key in \"{}\"", text));
            s.modifiers |= *m;
            continue;
        }
        if (have_key) return err(fmt::format("more than one key in \"{}\"", text));
        auto k = key(t);
        if (!k) return err(fmt::format("unknown key \"{}\"", t));
        s.keysym = *k;
        have_key = true;
    }
    if (!have_key) return err(fmt::format("no key in accelerator \"{}\"", text));
    return s;
}

std::optional<std::string> key_name(unsigned long keysym) {
    if (keysym == XK_space) return "Space";
    if (auto c = character_name(keysym)) return c;
    if (keysym == XK_plus) return "Plus";
    for (const auto& k : kNamedKeys)
        if (k.keysym == keysym) return k.name;
    if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("F{}", keysym - XK_F1 + 1);
    return std::nullopt;
}

bool is_typing_key(const Shortcut& s) {
    if (s.modifiers & ~unsigned{kShift | kAltGr}) return false;
    const gunichar c = gdk_keyval_to_unicode(static_cast<guint>(s.keysym));
    if (c != 0 && g_unichar_isprint(c)) return true;
    constexpr unsigned long kEditing[] = {
        XK_Return, XK_Tab,  XK_BackSpace, XK_Delete, XK_Insert, XK_Escape, XK_Home,     XK_End,
        XK_Prior,  XK_Next, XK_Left,      XK_Up,     XK_Right,  XK_Down,   XK_KP_Enter,
    };
    return std::find(std::begin(kEditing), std::end(kEditing), s.keysym) != std::end(kEditing);
}

std::string accelerator_text(const Shortcut& s) {
    std::string out;
    if (s.modifiers & kControl) out += "Control+";
    if (s.modifiers & kSuper) out += "Super+";
    if (s.modifiers & kAlt) out += "Alt+";
    if (s.modifiers & kAltGr) out += "AltGr+";
    if (s.modifiers & kShift) out += "Shift+";
    if (auto name = key_name(s.keysym)) return out + *name;
    return out + fmt::format("0x{:x}", s.keysym);
}

}  // namespace mx::shell
