/*
 * Drives the test environment's virtual microphone. say makes raw samples with espeak-ng and sox.
 * speak writes them into the input named by MURMELIX_MIC_INPUT, then waits until the feeder's byte
 * counter in the ".received" file beside that input has grown by their size. capturing reads the
 * sound server's stream list through pactl. The ASSERT macros inside these void functions return
 * only from the function they are in.
 */
#include "microphone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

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
    // sox turns the WAV into headerless signed 16-bit, 16 kHz, mono samples, which are returned as
    // the bytes of a string.
    EXPECT_EQ(run_command({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                           "-e", "signed-integer", raw.string()})
                  .exit_code,
              0);
    return read_text(raw);
}

namespace {

// How many bytes the microphone's feeder has taken so far.
std::uint64_t received() {
    // strtoull of an empty or non-numeric read gives 0.
    return std::strtoull(read_text(mic_input() + ".received").c_str(), nullptr, 10);
}

}  // namespace

void speak(const std::string& raw) {
    // Read before writing, so the wait below compares against the growth. With a counter at 32000
    // and 16000 bytes written, it waits for 48000.
    const std::uint64_t before = received();
    int fd = ::open(mic_input().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot open the microphone input";
    // write may take fewer bytes than asked for, so the loop goes on from `done` until all are
    // written.
    for (size_t done = 0; done < raw.size();) {
        const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Until the feeder has taken it, the queue may still read empty, and wait_mic_idle would
    // not wait for this speech.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received() < before + raw.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the microphone took no speech";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool capturing(pid_t pid) {
    const std::string outputs = run_command({"pactl", "list", "source-outputs"}).output;
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    // One block per stream, each opened by its "Source Output #" line.
    for (size_t at = outputs.find("Source Output #"); at != std::string::npos;) {
        const size_t next = outputs.find("Source Output #", at + 1);
        const std::string block = outputs.substr(at, next == std::string::npos ? next : next - at);
        // The process id and "Corked: no" must both be in the same stream's block.
        if (block.find(owner) != std::string::npos && block.find("Corked: no") != std::string::npos)
            return true;
        at = next;
    }
    return false;
}

}  // namespace mx::test
