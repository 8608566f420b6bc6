#include "asr/detached_thread.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"

namespace mx {

void spawn_detached(std::string_view what, std::function<void()> body) {
    try {
        std::thread([name = std::string(what), body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                logf("[asr] {} failed: {}", name, e.what());
            } catch (...) {
                logf("[asr] {} failed", name);
            }
        }).detach();
    } catch (const std::system_error&) {
        fatal_exit("failed to spawn thread");
    }
}

}  // namespace mx
