#include "shell/command_thread.h"

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/job_queue.h"
#include "shell/main_thread.h"

namespace mx::shell {
namespace {

struct Lane {
    JobQueue jobs;

    void loop() {
        for (;;) run_logged(jobs.take(), "command");
    }
};

struct Lanes {
    std::mutex m;
    std::map<std::string, std::unique_ptr<Lane>, std::less<>> by_name;
};

// Never destroyed: the lanes' threads live until the process ends.
Lanes& lanes() {
    static auto* l = new Lanes;
    return *l;
}

Lane& lane_named(std::string_view name) {
    auto& all = lanes();
    std::lock_guard<std::mutex> g(all.m);
    auto it = all.by_name.find(name);
    if (it != all.by_name.end()) return *it->second;
    auto& lane = *all.by_name.emplace(std::string(name), std::make_unique<Lane>()).first->second;
    std::thread t([&lane] { lane.loop(); });
    // Thread names are at most 15 bytes; they only help reading a debugger's thread list.
    pthread_setname_np(t.native_handle(), std::string(name.substr(0, 15)).c_str());
    t.detach();
    return lane;
}

}  // namespace

void post_command(std::string_view lane, std::function<void()> job) {
    lane_named(lane).jobs.post(std::move(job));
}

}  // namespace mx::shell
