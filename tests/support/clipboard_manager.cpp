#include "clipboard_manager.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_session.h"

namespace mx::test {

ClipboardManager::ClipboardManager() {
    std::string dir = (std::filesystem::temp_directory_path() / "murmelix-clipman-XXXXXX").string();
    if (::mkdtemp(dir.data())) home_ = dir;
    // Its settings, history and pipes stay in its own home, not the user's or another test's.
    program_ = std::make_unique<DesktopProgram>(
        std::vector<std::string>{"env", "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                                 "XDG_DATA_HOME=" + home_ + "/.local/share",
                                 "XDG_CACHE_HOME=" + home_ + "/.cache", "parcellite", "-n"});
    // As the manager it makes the pipes its later starts hand their text over through.
    const std::string pipe = home_ + "/.local/share/parcellite/fifo_c";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program_->running() && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (std::filesystem::is_fifo(pipe, ec)) {
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ClipboardManager::~ClipboardManager() {
    program_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

bool ClipboardManager::has_read(const std::string& text) const {
    std::ifstream in(home_ + "/.local/share/parcellite/history", std::ios::binary);
    const std::string history{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return !text.empty() && history.find(text) != std::string::npos;
}

}  // namespace mx::test
