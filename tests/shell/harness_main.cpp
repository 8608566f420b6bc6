// The main of the tests that run the real shell in their own process (harness.h).
#include <gtest/gtest.h>

#include "common/log.h"

// The program runs in this process with its worker threads, which may still be at work when the
// last test ends: the process ends as the program does, without the libraries' destructors. A
// thread that loads a library after them (the audio device probe loads ALSA's plugins, some of
// which need the OpenMP runtime) ran that runtime's start-up a second time, and it aborted.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    mx::quit_process(RUN_ALL_TESTS());
}
