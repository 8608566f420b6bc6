// Capture without any input device: ALSA's own configuration without the test environment's
// routing to PulseAudio, which on a machine without sound cards leaves no device.
#pragma once

#include <stdlib.h>

#include <string>

#include "test_support.h"

namespace mx::test {

// A sound card would still give a device, so the no-device tests skip on such a machine.
inline bool machine_has_sound_card() {
    const std::string cards = read_text("/proc/asound/cards");
    return !cards.empty() && cards.find("no soundcards") == std::string::npos;
}

// For a fresh child process, before ALSA or PortAudio has read a configuration.
inline void route_audio_nowhere() {
    ::setenv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf", 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
}

}  // namespace mx::test
