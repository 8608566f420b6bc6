// Detached threads of the dictation engine (dictation workers, streaming recordings).
#pragma once

#include <functional>
#include <string_view>

namespace mx {

// Runs `body` on a new detached thread, made by a thread of the module's own: the caller only
// queues it and never waits while the thread is made; bodies start in the order queued. An
// exception that escapes the body is caught at the thread's edge and logged as
// "[asr] {what} failed: {}". A thread that cannot be made ends the process with "failed to
// spawn thread".
void spawn_detached(std::string_view what, std::function<void()> body);

}  // namespace mx
