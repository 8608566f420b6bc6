/*
 * Watches the PulseAudio server, from a threaded main loop, for capture streams (source outputs)
 * whose application.process.id is the given pid. Callbacks run on the loop's thread and update
 * State under its mutex, then notify the condition variable that the constructor, wait_running and
 * wait_closed wait on in the test's thread. The constructor returns once the subscription and a
 * first listing have been asked for, an error is set, or 10 s pass.
 */
#include "sound_server.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace mx::test {

struct CaptureWatch::State {
    std::string pid;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    std::mutex m;
    std::condition_variable changed;
    bool ready = false;
    std::string error;
    std::map<uint32_t, bool> running;       // the process's streams: running (not corked)
    std::vector<Clock::time_point> starts;  // when one of them went from not running to running

    // Only the first error is kept; later failures do not overwrite it.
    void fail(std::string why) {
        std::lock_guard<std::mutex> g(m);
        if (error.empty()) error = std::move(why);
        changed.notify_all();
    }
};

namespace {

using State = CaptureWatch::State;

// One look at a stream, with the time its notice arrived.
struct Query {
    State* s;
    CaptureWatch::Clock::time_point at;
};

void on_info(pa_context*, const pa_source_output_info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    // A list answer ends with a call where eol is nonzero and info is null. That call frees the
    // Query, so one Query serves every stream of the list.
    if (eol != 0 || !info) {
        delete q;
        return;
    }
    const char* owner = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // Streams of other processes are ignored. The pid is compared as its decimal string.
    if (!owner || q->s->pid != owner) return;
    std::lock_guard<std::mutex> g(q->s->m);
    // operator[] adds a new stream as not running, so a stream first seen uncorked counts as a
    // start.
    bool& was = q->s->running[info->index];
    const bool now = info->corked == 0;
    // The time recorded is when look sent the request, not when the answer came.
    if (now && !was) q->s->starts.push_back(q->at);
    was = now;
    q->s->changed.notify_all();
}

void look(pa_context* c, State* s, std::optional<uint32_t> index) {
    auto* q = new Query{s, CaptureWatch::Clock::now()};
    pa_operation* op = index ? pa_context_get_source_output_info(c, *index, on_info, q)
                             : pa_context_get_source_output_info_list(c, on_info, q);
    // With no operation the callback never runs, so the Query is freed here.
    if (op)
        pa_operation_unref(op);
    else
        delete q;
}

void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* user) {
    auto* s = static_cast<State*>(user);
    // Only source-output events count. A removal erases the stream, and any other event asks about
    // that one stream again.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        std::lock_guard<std::mutex> g(s->m);
        s->running.erase(index);
        s->changed.notify_all();
        return;
    }
    look(c, s, index);
}

void on_state(pa_context* c, void* user) {
    auto* s = static_cast<State*>(user);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(c, on_event, s);
            if (pa_operation* op =
                    pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr))
                pa_operation_unref(op);
            // Streams open already; the list's answer comes after the subscription's.
            look(c, s, std::nullopt);
            // ready means the requests are sent, not that their answers have arrived.
            std::lock_guard<std::mutex> g(s->m);
            s->ready = true;
            s->changed.notify_all();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The error ends the waits in the constructor and in wait_running. wait_closed does
            // not look at it.
            s->fail(std::string("the sound server connection ended: ") +
                    pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
    }
}

}  // namespace

CaptureWatch::CaptureWatch(pid_t pid) : s_(std::make_unique<State>()) {
    s_->pid = std::to_string(pid);
    s_->loop = pa_threaded_mainloop_new();
    // Without a loop the destructor returns at once.
    if (!s_->loop) {
        s_->error = "no sound server main loop";
        return;
    }
    s_->context = pa_context_new(pa_threaded_mainloop_get_api(s_->loop), "murmelix-test-watch");
    pa_context_set_state_callback(s_->context, on_state, s_.get());
    // $PULSE_SERVER names the test environment's server.
    if (pa_context_connect(s_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(s_->loop) < 0) {
        s_->error = std::string("cannot reach the sound server: ") +
                    pa_strerror(pa_context_errno(s_->context));
        return;
    }
    std::unique_lock<std::mutex> g(s_->m);
    // Wakes on ready, on an error, or after 10 s.
    if (!s_->changed.wait_for(g, std::chrono::seconds(10),
                              [&] { return s_->ready || !s_->error.empty(); }))
        s_->error = "the sound server did not answer within 10 s";
}

CaptureWatch::~CaptureWatch() {
    if (!s_->loop) return;
    // Under the loop's lock the callbacks are cleared first, so the state change from
    // disconnecting does not reach State.
    pa_threaded_mainloop_lock(s_->loop);
    if (s_->context) {
        pa_context_set_state_callback(s_->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(s_->context, nullptr, nullptr);
        pa_context_disconnect(s_->context);
        pa_context_unref(s_->context);
    }
    pa_threaded_mainloop_unlock(s_->loop);
    pa_threaded_mainloop_stop(s_->loop);
    pa_threaded_mainloop_free(s_->loop);
}

std::string CaptureWatch::error() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->error;
}

std::optional<CaptureWatch::Clock::time_point> CaptureWatch::wait_running(
    Clock::time_point since, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(s_->m);
    std::optional<Clock::time_point> found;
    // Gives the first recorded start at or after `since`. An error ends the wait with none, unless
    // a start was already found. A timeout gives none.
    s_->changed.wait_for(g, timeout, [&] {
        for (auto t : s_->starts) {
            if (t >= since) {
                found = t;
                return true;
            }
        }
        return !s_->error.empty();
    });
    return found;
}

bool CaptureWatch::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(s_->m);
    // True once no stream of the process is listed, and at once if none was ever seen.
    return s_->changed.wait_for(g, timeout, [&] { return s_->running.empty(); });
}

}  // namespace mx::test
