/*
 * Manages launch at login through an XDG autostart desktop entry. The entry's path is worked out
 * anew on each call, so enabling, disabling and checking all follow the current environment.
 * Enabling writes an entry whose Exec line quotes the running executable and the given arguments,
 * disabling removes it, and the check is whether a regular file is there.
 */
#include "shell/autostart_service.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"

namespace mx::shell {
namespace {

// One argument of an Exec line: quoted, with the characters the desktop entry format
// reserves inside quotes escaped, then the value's own backslash escaping; '%' doubled.
std::string exec_arg(const std::string& a) {
    // The first pass applies the Exec quoting rules; the second doubles every backslash again,
    // because the Exec value is also a string value: a"b becomes "a\"b", then "a\\"b".
    std::string q = "\"";
    for (char c : a) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        // A single '%' would start a field code in an Exec line, so a literal one is written as
        // "%%".
        if (c == '%') q += '%';
        q += c;
    }
    q += '"';
    std::string out;
    for (char c : q) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string program_file() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, a bare program name is written, which is then looked up in
    // PATH at login.
    return ec ? std::string("murmelix") : p.string();
}

}  // namespace

std::filesystem::path autostart_entry_path() {
    // Read each time (not GLib's cached value): HOME may change under tests.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base =
        xdg && *xdg == '/'
            ? std::filesystem::path(xdg)
            : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
    return base / "autostart" / "murmelix.desktop";
}

std::string autostart_entry(const std::string& executable, const std::vector<std::string>& args) {
    std::string exec = exec_arg(executable);
    for (const auto& a : args) {
        exec += ' ';
        exec += exec_arg(a);
    }
    std::string entry =
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Murmelix\nComment=Voice "
        "dictation\nExec=";
    entry += exec;
    entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return entry;
}

Status enable_autostart(const std::vector<std::string>& args) {
    const auto path = autostart_entry_path();
    std::error_code ec;
    // The autostart folder may not exist yet, and the atomic write needs it.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err("could not create " + path.parent_path().string() + ": " + ec.message());
    return write_file_atomic(path, autostart_entry(program_file(), args), 0644);
}

Status disable_autostart() {
    std::error_code ec;
    // Removing a missing file reports no error, so disabling twice succeeds.
    std::filesystem::remove(autostart_entry_path(), ec);
    if (ec) return err("could not remove " + autostart_entry_path().string() + ": " + ec.message());
    return {};
}

bool autostart_enabled() {
    std::error_code ec;
    // A failed check, such as a denied permission, counts as not enabled.
    return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace mx::shell
