// The test environment's virtual microphone (scripts/testenv): speech made with espeak-ng,
// played in real time through $MURMELIX_MIC_INPUT; silence the rest of the time.
#pragma once

#include <sys/types.h>

#include <string>

#include "test_support.h"

namespace mx::test {

// The microphone's input, "" outside scripts/testenv.
std::string mic_input();

// Waits until the microphone has played everything queued for it (an earlier test's speech).
void wait_mic_idle();

// s16le 16 kHz mono of a spoken sentence.
std::string say(const TempDir& dir, const std::string& sentence);

// Queues the samples for the microphone; it plays them in real time.
void speak(const std::string& raw);

// True while the process records from the microphone: the sound server lists a running
// capture stream of it. Speech played before that is lost.
bool capturing(pid_t pid);

}  // namespace mx::test
