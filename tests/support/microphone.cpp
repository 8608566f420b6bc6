#include "microphone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace mx::test {

std::string mic_input() {
    const char* p = std::getenv("MURMELIX_MIC_INPUT");
    return p ? p : "";
}

void wait_mic_idle() {
    ASSERT_EQ(run_command({(source_dir() / "scripts" / "mic-wait-idle").string()}).exit_code, 0);
}

std::string say(const TempDir& dir, const std::string& sentence) {
    const auto wav = dir.path() / "say.wav";
    const auto raw = dir.path() / "say.raw";
    EXPECT_EQ(run_command({"espeak-ng", "-w", wav.string(), sentence}).exit_code, 0);
    EXPECT_EQ(run_command({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                           "-e", "signed-integer", raw.string()})
                  .exit_code,
              0);
    return read_text(raw);
}

void speak(const std::string& raw) {
    int fd = ::open(mic_input().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot open the microphone input";
    for (size_t done = 0; done < raw.size();) {
        const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace mx::test
