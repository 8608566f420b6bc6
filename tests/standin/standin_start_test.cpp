// The stand-in's start as a loaded machine makes it: a server that takes longer than twenty
// seconds to listen is still waited for, and one that fails to start is named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "standin_client.h"

using namespace mx::test;

namespace {

// Puts a python3 of `script` first in PATH for the object's lifetime.
class FakePython {
  public:
    explicit FakePython(const std::string& script) {
        const fs::path python = dir_.path() / "python3";
        write_text(python, "#!/bin/sh\n" + script);
        ::chmod(python.c_str(), 0755);
        old_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
    }
    ~FakePython() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    TempDir dir_;
    std::string old_;
};

TEST(StandInStart, AServerSlowToListenIsWaitedFor) {
    const std::string real = run_command({"sh", "-c", "command -v python3"}).output;
    ASSERT_FALSE(real.empty());
    FakePython slow("sleep 25\nexec " + real.substr(0, real.find('\n')) + " \"$@\"\n");
    StandIn s;
    const HttpReply r = http_call("GET", s.base_url() + "/__control/ping");
    EXPECT_EQ(r.status, 200) << r.error;
}

TEST(StandInStart, AServerThatEndsAtItsStartIsNamed) {
    FakePython broken("exit 3\n");
    try {
        StandIn s;
        FAIL() << "a server that ended started the stand-in";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "the stand-in server (tests/standin/standin.py) exited at start "
                     "(exit status 3)");
    }
}

}  // namespace
