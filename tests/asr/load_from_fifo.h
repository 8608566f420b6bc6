// A speech model load that a test holds up while it presses.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

#include "asr/recording_state.h"
#include "config/models_config.h"
#include "model_manager/model_manager.h"
#include "test_support.h"

namespace mx::test {

// A load of the catalogue's speech model from a FIFO in place of its file (whatever was there
// goes): it blocks reading until the test writes the model, so a press can come while the load
// runs. However a test ends, the file is closed and the load ends with it.
class LoadFromFifo {
  public:
    LoadFromFifo() {
        const ModelsConfig config = load_models_config();
        path_ = model_path(config.asr.model_id, config.asr.model_file).value();
        fs::create_directories(path_.parent_path());
        fs::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~LoadFromFifo() {
        if (writer_.valid()) {
            // A reader of our own lets a writer's open that is still waiting return.
            const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            fd_ = writer_.get();
            if (r >= 0) ::close(r);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    LoadFromFifo(const LoadFromFifo&) = delete;
    LoadFromFifo& operator=(const LoadFromFifo&) = delete;

    // Starts load_asr_model on a thread of its own, as its command lane does, and returns once
    // it has opened the file: it now waits for the first byte.
    void start(RecordingState& state) {
        load_ =
            std::async(std::launch::async, [&state] { return load_asr_model(state, "whisper"); });
        writer_ = std::async(std::launch::async,
                             [p = path_] { return ::open(p.c_str(), O_WRONLY | O_CLOEXEC); });
        ASSERT_EQ(writer_.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "no load opened the model file within 60 s";
        fd_ = writer_.get();
        ASSERT_GE(fd_, 0) << std::strerror(errno);
    }

    bool running() { return load_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

    // Writes the bytes and closes the file: the load reads them to their end.
    void fill(const std::string& bytes) {
        ASSERT_GE(fd_, 0);
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0) << std::strerror(errno);
            at += size_t(n);
        }
        ::close(fd_);
        fd_ = -1;
    }

    // What load_asr_model answered.
    Status outcome() {
        if (load_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return err("the load did not end");
        return load_.get();
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::future<int> writer_;
    std::future<Status> load_;  // destroyed first: the file is closed by then
};

}  // namespace mx::test
