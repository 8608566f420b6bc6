#include "asr/audio_input.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace mx {
namespace {

// PortAudio is not thread-safe: initialisation, device queries, opening and closing happen
// under this lock. Callbacks never take it.
std::mutex g_pa_mutex;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// ALSA and JACK print their probing of absent cards and servers on standard error; keep that
// noise off it. JACK is reached only through PortAudio, so its setters are looked up at run
// time rather than linked.
void silence_library_noise() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(quiet_alsa);
        void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!jack) jack = dlopen("libjack.so.0", RTLD_NOW);
        if (!jack) return;
        using Setter = void (*)(void (*)(const char*));
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto set = reinterpret_cast<Setter>(dlsym(jack, name))) set(quiet_jack);
        }
    });
}

std::string pa_error_text(PaError e) {
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) return info->errorText;
    }
    return Pa_GetErrorText(e);
}

// Pa_Initialize / Pa_Terminate are counted; one pair per user keeps them balanced.
// Call with g_pa_mutex held.
int g_refs = 0;  // references taken here and not yet released
PaError pa_acquire() {
    silence_library_noise();
    const PaError e = Pa_Initialize();
    if (e == paNoError) ++g_refs;
    return e;
}
void pa_release() {
    Pa_Terminate();
    --g_refs;
}

// Initialising probes every device, loading and asking ALSA's and JACK's plugins: about 25 ms,
// during which the dynamic loader's lock is held, so no thread of the program can be made.
// A capture that opened keeps one reference of its own, so the next capture finds the devices
// probed already; so do the probe made after start-up and a listing of the devices, which
// probes afresh. A capture that fails to open with the kept probe probes once more.
// Call with g_pa_mutex held.
bool g_probe_kept = false;
void keep_probe() {
    if (!g_probe_kept && pa_acquire() == paNoError) g_probe_kept = true;
}
// True when the kept probe was the last reference, so the next acquire probes again.
bool drop_probe() {
    if (!g_probe_kept || g_refs != 1) return false;
    pa_release();
    g_probe_kept = false;
    return true;
}

}  // namespace

int InputStream::on_block(const void* input, void*, unsigned long frames,
                          const PaStreamCallbackTimeInfo*, unsigned long status,
                          void* user) noexcept {
    auto* self = static_cast<InputStream*>(user);
    if (status & paInputOverflow) self->overflowed_.store(true, std::memory_order_relaxed);
    if (!input || frames == 0) return paContinue;
    try {
        self->handler_(std::span<const float>(static_cast<const float*>(input),
                                              frames * self->config_.channels));
    } catch (...) {
        self->handler_failed_.store(true, std::memory_order_relaxed);
    }
    return paContinue;
}

InputStream::~InputStream() {
    std::lock_guard<std::mutex> g(g_pa_mutex);
    if (stream_) {
        auto* s = static_cast<PaStream*>(stream_);
        Pa_AbortStream(s);
        Pa_CloseStream(s);
    }
    pa_release();
}

std::optional<std::string> InputStream::take_error() {
    if (handler_failed_.exchange(false, std::memory_order_relaxed)) {
        return std::string("capture callback failed");
    }
    if (overflowed_.exchange(false, std::memory_order_relaxed)) {
        return std::string("input overflow: samples were lost");
    }
    if (!stopped_reported_) {
        // Skip the check rather than wait while another thread enumerates devices.
        std::unique_lock<std::mutex> g(g_pa_mutex, std::try_to_lock);
        if (g.owns_lock()) {
            PaError active = Pa_IsStreamActive(static_cast<PaStream*>(stream_));
            if (active != 1) {
                stopped_reported_ = true;
                return active < 0 ? pa_error_text(active)
                                  : std::string("the stream stopped unexpectedly");
            }
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<InputStream>> open_default_input(
    const std::function<BlockHandler(const InputConfig&)>& make_handler) {
    auto open_once = [&]() -> Result<std::unique_ptr<InputStream>> {
        std::unique_lock<std::mutex> g(g_pa_mutex);
        // A failed initialisation takes no reference, so there is nothing to release.
        if (pa_acquire() != paNoError) return err("No input device available");
        // From here the stream object owns one PortAudio reference (released by its destructor,
        // which takes the lock itself).
        std::unique_ptr<InputStream> stream(new InputStream());
        auto fail = [&](std::string line) -> Result<std::unique_ptr<InputStream>> {
            g.unlock();
            stream.reset();
            return err(std::move(line));
        };

        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) return fail("No input device available");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info || info->maxInputChannels < 1 || !(info->defaultSampleRate >= 1.0)) {
            return fail(
                fmt::format("Failed to get input config: {}", Pa_GetErrorText(paInvalidDevice)));
        }
        stream->config_.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        stream->config_.sample_rate =
            static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));

        try {
            stream->handler_ = make_handler(stream->config_);
        } catch (const std::exception& e) {
            return fail(fmt::format("Failed to build input stream: {}", e.what()));
        }

        PaStreamParameters in{};
        in.device = device;
        in.channelCount = stream->config_.channels;
        in.sampleFormat = paFloat32;
        // A dictation is not latency-sensitive; the larger default buffer survives a busy machine.
        in.suggestedLatency = info->defaultHighInputLatency;
        PaStream* s = nullptr;
        PaError e = Pa_OpenStream(&s, &in, nullptr, stream->config_.sample_rate,
                                  paFramesPerBufferUnspecified, paNoFlag, &InputStream::on_block,
                                  stream.get());
        if (e != paNoError)
            return fail(fmt::format("Failed to build input stream: {}", pa_error_text(e)));
        stream->stream_ = s;

        e = Pa_StartStream(s);
        if (e != paNoError) return fail(fmt::format("Failed to play stream: {}", pa_error_text(e)));
        keep_probe();
        return Result<std::unique_ptr<InputStream>>(std::move(stream));
    };
    auto stream = open_once();
    if (stream) return stream;
    {
        // The devices may have changed since the kept probe: look again before refusing.
        std::lock_guard<std::mutex> g(g_pa_mutex);
        if (!drop_probe()) return stream;
    }
    return open_once();
}

void probe_input_devices() {
    std::lock_guard<std::mutex> g(g_pa_mutex);
    keep_probe();
}

Result<std::vector<std::string>> input_device_names() {
    std::lock_guard<std::mutex> g(g_pa_mutex);
    drop_probe();  // the devices as they are now
    const PaError init = pa_acquire();
    if (init != paNoError) return err(pa_error_text(init));
    std::vector<std::string> names;
    const PaHostApiIndex host = Pa_GetDefaultHostApi();
    const PaHostApiInfo* host_info = host >= 0 ? Pa_GetHostApiInfo(host) : nullptr;
    if (!host_info) {
        const std::string text = pa_error_text(host < 0 ? host : paInternalError);
        pa_release();
        return err(text);
    }
    for (int i = 0; i < host_info->deviceCount; ++i) {
        const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
        const PaDeviceInfo* info = d >= 0 ? Pa_GetDeviceInfo(d) : nullptr;
        // Devices without a readable name are left out.
        if (!info || info->maxInputChannels < 1 || !info->name) continue;
        names.emplace_back(info->name);
    }
    // The settings page lists them as it opens; the first capture then finds them probed.
    keep_probe();
    pa_release();
    return names;
}

}  // namespace mx
