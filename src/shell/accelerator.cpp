#include "shell/accelerator.h"

#include <X11/keysym.h>
#include <fmt/format.h>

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

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct Named {
    const char* name;
    unsigned long keysym;
};

constexpr Named kNamedKeys[] = {
    {"space", XK_space},
    {"enter", XK_Return},
    {"return", XK_Return},
    {"tab", XK_Tab},
    {"escape", XK_Escape},
    {"esc", XK_Escape},
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"del", XK_Delete},
    {"insert", XK_Insert},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Page_Up},
    {"pagedown", XK_Page_Down},
    {"up", XK_Up},
    {"down", XK_Down},
    {"left", XK_Left},
    {"right", XK_Right},
    {"arrowup", XK_Up},
    {"arrowdown", XK_Down},
    {"arrowleft", XK_Left},
    {"arrowright", XK_Right},
    {"plus", XK_plus},
    {"minus", XK_minus},
    {"printscreen", XK_Print},
    {"capslock", XK_Caps_Lock},
    {"numlock", XK_Num_Lock},
    {"scrolllock", XK_Scroll_Lock},
    {"pause", XK_Pause},
    {"comma", XK_comma},
    {"period", XK_period},
    {"slash", XK_slash},
    {"backquote", XK_grave},
    {"semicolon", XK_semicolon},
    {"quote", XK_apostrophe},
    {"bracketleft", XK_bracketleft},
    {"bracketright", XK_bracketright},
    {"backslash", XK_backslash},
    {"equal", XK_equal},
};

constexpr Named kPunctuation[] = {
    {",", XK_comma},      {".", XK_period},      {"/", XK_slash},        {";", XK_semicolon},
    {"'", XK_apostrophe}, {"[", XK_bracketleft}, {"]", XK_bracketright}, {"\\", XK_backslash},
    {"-", XK_minus},      {"=", XK_equal},       {"`", XK_grave},
};

std::optional<unsigned> modifier(const std::string& name) {
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
        return kControl;
    if (name == "cmd" || name == "command" || name == "super" || name == "meta") return kSuper;
    if (name == "alt" || name == "option") return kAlt;
    if (name == "shift") return kShift;
    return std::nullopt;
}

std::optional<unsigned long> key(std::string_view token) {
    if (token.size() == 1) {
        unsigned char c = static_cast<unsigned char>(token[0]);
        if (std::isalpha(c)) return XK_a + (std::tolower(c) - 'a');
        if (std::isdigit(c)) return XK_0 + (c - '0');
        for (const auto& p : kPunctuation)
            if (token == p.name) return p.keysym;
        return std::nullopt;
    }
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
        if (name == k.name) return k.keysym;
    return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '+') {
            tokens.push_back(trim(text.substr(start, i - start)));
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

std::string accelerator_text(const Shortcut& s) {
    std::string out;
    if (s.modifiers & kControl) out += "Control+";
    if (s.modifiers & kSuper) out += "Super+";
    if (s.modifiers & kAlt) out += "Alt+";
    if (s.modifiers & kShift) out += "Shift+";
    for (const auto& k : kNamedKeys)
        if (k.keysym == s.keysym) {
            std::string name = k.name;
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            return out + name;
        }
    if (s.keysym >= XK_F1 && s.keysym <= XK_F24)
        return out + fmt::format("F{}", s.keysym - XK_F1 + 1);
    if (s.keysym < 0x80) return out + static_cast<char>(std::toupper(static_cast<int>(s.keysym)));
    return out + fmt::format("0x{:x}", s.keysym);
}

}  // namespace mx::shell
