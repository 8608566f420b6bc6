// WebKitGTK ends the process it runs in with SIGTRAP when a web process it starts dies before
// handing over its process id. On a machine loaded far beyond its cores that happens now and then
// at a start; the program cannot catch it. A test that meets it fails saying so, not as if the
// program had failed on its own.
#pragma once

#include <string>
#include <string_view>

namespace mx::test {

// The start of WebKitGTK's message then (a g_error, so the process ends with SIGTRAP).
inline constexpr std::string_view kWebProcessStartFault =
    "readPIDFromPeer: Unexpected short read from PID socket";

// What a test says when the process `who` met it.
std::string web_process_start_fault_note(const std::string& who);

// For a test process that runs the shell itself: WebKitGTK's message is followed by the note on
// standard error before the process ends. Installs GLib's log writer; call once, before the shell
// starts.
void note_web_process_start_faults();

}  // namespace mx::test
