#include "asr/detached_thread.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/job_queue.h"
#include "common/log.h"

namespace mx {
namespace {

void run_guarded(const std::string& name, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        logf("[asr] {} failed: {}", name, e.what());
    } catch (...) {
        logf("[asr] {} failed", name);
    }
}

void start_thread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
        fatal_exit("failed to spawn thread");
    }
}

// Making a thread can wait a long time: it takes the dynamic loader's lock, which a capture
// that is opening or closing the audio device holds while the sound libraries load and unload
// their plugins. So the caller only queues the body, and this thread makes the threads, in
// the order they were asked for.
class Launcher {
  public:
    void post(std::function<void()> fn) { queue_.post(std::move(fn)); }

    void loop() {
        for (;;) start_thread(queue_.take());
    }

  private:
    JobQueue queue_;
};

// Never destroyed: its thread lives until the process ends.
Launcher& launcher() {
    static Launcher* l = [] {
        auto* made = new Launcher;
        start_thread([made] { made->loop(); });
        return made;
    }();
    return *l;
}

}  // namespace

void spawn_detached(std::string_view what, std::function<void()> body) {
    launcher().post(
        [name = std::string(what), body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace mx
