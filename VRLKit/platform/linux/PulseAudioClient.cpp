/*
 * Turns libpulse's callback interface into blocking calls and passes server changes on to
 * subscribers. A call that needs the server takes a LoopLock, makes sure a context is ready,
 * starts an operation and sleeps in awaitLocked until a callback on the loop thread has filled
 * Shared and signalled. Subscription events arrive on that same thread, where onEvent posts to the
 * fanout at once or first asks the server for details. Shared has room for one answer, so its
 * result fields are valid only until the caller gives up its LoopLock.
 */
#include "VRLKit/platform/linux/PulseAudioClient.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

constexpr const char* kClientName = "VRLKit";
constexpr const char* kBluetoothBus = "bluetooth";

// Serves sinks and sources alike, because both libpulse structures name these fields the same. The
// strings belong to libpulse and last only for the callback, so they are copied here, with null
// becoming empty. A device without ports leaves activePort empty.
template <typename Info>
PulseDeviceInfo deviceOf(const Info* i) {
    PulseDeviceInfo d;
    d.index = i->index;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : "";
    d.channels = i->sample_spec.channels;
    d.sampleRate = i->sample_spec.rate;
    d.ownerModule = i->owner_module;
    if (i->active_port != nullptr && i->active_port->name != nullptr) d.activePort = i->active_port->name;
    const char* bus = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS);
    d.isBluetooth = bus != nullptr && std::strcmp(bus, kBluetoothBus) == 0;
    return d;
}

}  // namespace

// State the loop thread writes and the callers read, always with the loop
// locked (libpulse's own lock).
struct PulseAudioClient::Shared {
    PulseAudioClient* owner = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    PulseEventFanout* fanout = nullptr;
    std::string defaultSink, defaultSource;
    bool defaultsKnown = false;
    std::set<uint32_t> monitorSources;  // to tell a monitor's removal apart
    // Results of the operation in flight.
    std::vector<PulseDeviceInfo>* devices = nullptr;
    std::vector<PulseModuleInfo>* modules = nullptr;
    pa_cvolume volume{};
    bool mute = false;
    bool found = false;
    bool success = false;
    uint32_t index = PA_INVALID_INDEX;
};

namespace {

using Shared = PulseAudioClient::Shared;

// Wakes whoever waits in ensureConnectedLocked or awaitLocked; they read the new state themselves.
// Without this signal, a connection lost during an operation could leave the caller asleep.
void onState(pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<Shared*>(user)->loop, 0); }

void onSuccess(pa_context*, int ok, void* user) {
    auto* s = static_cast<Shared*>(user);
    s->success = ok != 0;
    pa_threaded_mainloop_signal(s->loop, 0);
}

void onIndex(pa_context*, uint32_t idx, void* user) {
    auto* s = static_cast<Shared*>(user);
    s->index = idx;
    s->success = idx != PA_INVALID_INDEX;
    pa_threaded_mainloop_signal(s->loop, 0);
}

// The end of a listing answers the caller; an error ends it with eol < 0.
bool listEnded(Shared* s, const void* item, int eol) {
    // A listing calls back once per item with eol 0 and then once more without an item. Two sinks
    // therefore make three calls, and only the third wakes the caller.
    if (!eol && item != nullptr) return false;
    s->success = eol > 0;
    pa_threaded_mainloop_signal(s->loop, 0);
    return true;
}

void onSinkList(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (listEnded(s, i, eol)) return;
    PulseDeviceInfo d = deviceOf(i);
    d.running = i->state == PA_SINK_RUNNING;
    s->devices->push_back(std::move(d));
}

void onSourceList(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (listEnded(s, i, eol)) return;
    PulseDeviceInfo d = deviceOf(i);
    d.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
    d.running = i->state == PA_SOURCE_RUNNING;
    // Noted while the source exists, because a removal event brings only the index and the server
    // can no longer be asked about it.
    if (d.isMonitor) s->monitorSources.insert(d.index);
    s->devices->push_back(std::move(d));
}

// One sink's or source's volume and mute: the end of the list answers the
// caller, found or not.
template <typename Info>
void onVolumeOne(pa_context*, const Info* i, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    // readVolumeLocked clears found beforehand, so an end or an error with no item before it makes
    // the call fail instead of returning an older volume.
    if (eol || i == nullptr) {
        s->success = s->found;
        pa_threaded_mainloop_signal(s->loop, 0);
        return;
    }
    s->found = true;
    s->volume = i->volume;
    s->mute = i->mute != 0;
}

void onModuleList(pa_context*, const pa_module_info* i, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (listEnded(s, i, eol)) return;
    s->modules->push_back({i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
}

void takeDefaults(Shared* s, const pa_server_info* i) {
    {
        const std::string sink = i->default_sink_name ? i->default_sink_name : "";
        const std::string source = i->default_source_name ? i->default_source_name : "";
        // The first answer on a connection only records the names. Later ones post just the
        // direction that moved: with sink A and source B known, an answer of A and C posts
        // defaultInputChanged alone. Answers requested by defaultDeviceName pass through here too,
        // so such a read may post the change itself, and the server event for it then finds
        // nothing new.
        if (s->defaultsKnown) {
            if (source != s->defaultSource) s->fanout->post(PulseEvent::defaultInputChanged);
            if (sink != s->defaultSink) s->fanout->post(PulseEvent::defaultOutputChanged);
        }
        s->defaultSink = sink;
        s->defaultSource = source;
        s->defaultsKnown = true;
    }
}

void onServerInfo(pa_context*, const pa_server_info* i, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (i != nullptr) {
        takeDefaults(s, i);
        s->success = true;
    }
    pa_threaded_mainloop_signal(s->loop, 0);
}

// The same from an event: no caller waits for it.
void onServerEvent(pa_context*, const pa_server_info* i, void* user) {
    if (i != nullptr) takeDefaults(static_cast<Shared*>(user), i);
}

void onMonitorProbe(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    // No caller awaits this query, so its end must not signal or set success; those may belong to
    // another operation in flight.
    if (eol || i == nullptr) return;
    if (i->monitor_of_sink != PA_INVALID_INDEX) {
        s->monitorSources.insert(i->index);
    } else {
        s->fanout->post(PulseEvent::inputListChanged);
    }
}

void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* user) {
    auto* s = static_cast<Shared*>(user);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The event does not say what changed, so the server is asked and takeDefaults compares.
        // The answer has to come by callback: waiting here would block the loop thread that
        // delivers it. Dropping the reference does not cancel the operation.
        if (pa_operation* op = pa_context_get_server_info(c, onServerEvent, s)) pa_operation_unref(op);
        return;
    }
    if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // A source's port switch comes only as a change of that source, among
        // its volume, mute and state changes: the subscribers compare the port.
        // A sink's monitor follows its sink.
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && s->monitorSources.count(idx) == 0) {
            s->fanout->post(PulseEvent::inputChanged);
        }
        return;
    }
    // Change events have returned above, which leaves devices that appeared or went away.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        s->fanout->post(PulseEvent::outputListChanged);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        // A new source can still be queried, so onMonitorProbe decides whether it is a monitor or
        // worth posting. For a removed one the remembered set decides: erase returns 1 for a known
        // monitor, which stays silent, and 0 for a source to report.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // A sink's monitor comes and goes with its sink: the sink's own
            // event stands for both.
            if (s->monitorSources.erase(idx) == 0) s->fanout->post(PulseEvent::inputListChanged);
        } else if (pa_operation* op = pa_context_get_source_info_by_index(c, idx, onMonitorProbe, s)) {
            pa_operation_unref(op);
        }
    }
}

// Gives all channels the same level on libpulse's scale, where PA_VOLUME_NORM (65536) is full
// volume: 0.5 becomes 32768 and -0.2 becomes 0. A channel count of 0 is raised to 1, since a
// pa_cvolume without channels is not valid.
pa_cvolume volumeOf(uint8_t channels, float volume) {
    pa_cvolume cv;
    const float clamped = volume < 0.0f ? 0.0f : volume;
    pa_cvolume_set(&cv, channels == 0 ? 1 : channels,
                   static_cast<pa_volume_t>(std::lround(static_cast<double>(clamped) * PA_VOLUME_NORM)));
    return cv;
}

}  // namespace

// Starts only the loop thread; connecting is left to the first call. If the loop cannot start,
// loop_ stays null, LoopLock skips its loop locking and ensureConnectedLocked refuses each call.
PulseAudioClient::PulseAudioClient() : shared_(std::make_unique<Shared>()) {
    loop_ = pa_threaded_mainloop_new();
    shared_->owner = this;
    shared_->loop = loop_;
    shared_->fanout = &fanout_;
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
    if (loop_ == nullptr) VRL_LOGE("pulse main loop could not start");
}

PulseAudioClient::~PulseAudioClient() {
    if (loop_ == nullptr) return;
    // The context is dropped under the lock because the loop thread is still running. The lock
    // must be released before the stop, which waits for that thread to end and would deadlock if
    // the thread needed the lock.
    pa_threaded_mainloop_lock(loop_);
    dropContextLocked();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void PulseAudioClient::dropContextLocked() {
    if (context_ == nullptr) return;
    // Callbacks are detached first, so the state change caused by disconnecting does not reach
    // them.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // With the defaults forgotten, the next connection records its names without posting. Monitor
    // indexes go as well, since a restarted server numbers its sources afresh.
    shared_->defaultsKnown = false;
    shared_->monitorSources.clear();
}

bool PulseAudioClient::ensureConnectedLocked() {
    if (loop_ == nullptr) return false;
    if (context_ != nullptr) {
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
        // The server went away: start over with a new context.
        dropContextLocked();
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, onState, shared_.get());
    // A null server name means the default server; NOAUTOSPAWN makes a missing one an error
    // instead of launching it.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropContextLocked();
        return false;
    }
    // The state is read before each wait, and the lock is released only inside the wait, so a
    // change cannot slip by between the two. Intermediate states just go round again.
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(context_);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            dropContextLocked();
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_context_set_subscribe_callback(context_, onEvent, shared_.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (!awaitLocked(pa_context_subscribe(context_, mask, onSuccess, shared_.get()))) return false;
    // Learn the current defaults (and monitors) so the first change is seen as one.
    std::vector<PulseDeviceInfo> sources;
    shared_->devices = &sources;
    // The list itself is thrown away, but the callback needs a vector to push into while it notes
    // the monitor indexes.
    awaitLocked(pa_context_get_source_info_list(context_, onSourceList, shared_.get()));
    shared_->devices = nullptr;
    return awaitLocked(pa_context_get_server_info(context_, onServerInfo, shared_.get()));
}

bool PulseAudioClient::awaitLocked(pa_operation* op) {
    if (op == nullptr) return false;
    // Clearing this after the operation was started loses nothing: its callback runs under the
    // loop lock, which the caller has held since before the start.
    shared_->success = false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        // Any signal on the loop ends a wait, so both states are checked each round. Cancelling on
        // a failed context keeps a late callback from writing through pointers to the caller's
        // variables.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_operation_cancel(op);
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    // Done means only that the callback has run; success carries what the server answered.
    return done && shared_->success;
}

namespace {
// Holds one call's turn and libpulse's loop lock for the call. The loop lock
// alone does not keep two callers apart: waiting for the server releases it,
// and the operation in flight lives in one shared answer, so a second caller
// would take over the first one's list and result flag.
class LoopLock {
public:
    // The turn is taken before the loop lock and, as a member, released after the destructor body
    // has unlocked the loop. In the opposite order, a second caller would hold the loop lock while
    // waiting for its turn, and the first could never return from its wait.
    LoopLock(vrl::Mutex& calls, pa_threaded_mainloop* loop) : turn_(calls), loop_(loop) {
        if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    vrl::LockGuard turn_;
    pa_threaded_mainloop* loop_;
};
}  // namespace

bool PulseAudioClient::listDevices(bool isInput, std::vector<PulseDeviceInfo>& out) {
    out.clear();
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    // The callback appends straight to the caller's vector, so the pointer is set for this one
    // operation only, and a partial list is cleared on failure.
    shared_->devices = &out;
    const bool ok = isInput ? awaitLocked(pa_context_get_source_info_list(context_, onSourceList, shared_.get()))
                            : awaitLocked(pa_context_get_sink_info_list(context_, onSinkList, shared_.get()));
    shared_->devices = nullptr;
    if (!ok) out.clear();
    return ok;
}

bool PulseAudioClient::defaultDeviceName(bool isInput, std::string& out) {
    out.clear();
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    if (!awaitLocked(pa_context_get_server_info(context_, onServerInfo, shared_.get()))) return false;
    // Fresh from the answer just awaited. It may be empty although the call succeeds, when the
    // server names no default.
    out = isInput ? shared_->defaultSource : shared_->defaultSink;
    return true;
}

bool PulseAudioClient::readVolumeLocked(bool isInput, uint32_t index) {
    shared_->found = false;
    return isInput ? awaitLocked(pa_context_get_source_info_by_index(context_, index, onVolumeOne<pa_source_info>,
                                                                     shared_.get()))
                   : awaitLocked(
                         pa_context_get_sink_info_by_index(context_, index, onVolumeOne<pa_sink_info>, shared_.get()));
}

bool PulseAudioClient::getVolume(bool isInput, uint32_t index, float& volume) {
    volume = 0.0f;
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    const bool ok = readVolumeLocked(isInput, index);
    if (!ok) return false;
    // Channels are averaged: 65536 on the left and 32768 on the right give 49152, reported as
    // 0.75.
    volume = static_cast<float>(pa_cvolume_avg(&shared_->volume)) / static_cast<float>(PA_VOLUME_NORM);
    return true;
}

bool PulseAudioClient::setVolume(bool isInput, uint32_t index, float volume) {
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    // Read first to learn the channel count that the new volume is built with; an unknown index
    // also fails here, before anything is written.
    const bool ok = readVolumeLocked(isInput, index);
    if (!ok) return false;
    const pa_cvolume cv = volumeOf(shared_->volume.channels, volume);
    return isInput ? awaitLocked(pa_context_set_source_volume_by_index(context_, index, &cv, onSuccess, shared_.get()))
                   : awaitLocked(pa_context_set_sink_volume_by_index(context_, index, &cv, onSuccess, shared_.get()));
}

bool PulseAudioClient::getMute(bool isInput, uint32_t index, bool& mute) {
    mute = false;
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    const bool ok = readVolumeLocked(isInput, index);
    if (ok) mute = shared_->mute;
    return ok;
}

bool PulseAudioClient::setMute(bool isInput, uint32_t index, bool mute) {
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    const int m = mute ? 1 : 0;
    return isInput ? awaitLocked(pa_context_set_source_mute_by_index(context_, index, m, onSuccess, shared_.get()))
                   : awaitLocked(pa_context_set_sink_mute_by_index(context_, index, m, onSuccess, shared_.get()));
}

bool PulseAudioClient::loadModule(const std::string& name, const std::string& argument, uint32_t& index) {
    index = PA_INVALID_INDEX;
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    shared_->index = PA_INVALID_INDEX;
    // onIndex counts PA_INVALID_INDEX as failure, so a true result always comes with a usable
    // index for unloadModule.
    if (!awaitLocked(pa_context_load_module(context_, name.c_str(), argument.c_str(), onIndex, shared_.get()))) {
        VRL_LOGE("load module %s failed", VRLLogText::escape(name).c_str());
        return false;
    }
    index = shared_->index;
    return true;
}

bool PulseAudioClient::unloadModule(uint32_t index) {
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    return awaitLocked(pa_context_unload_module(context_, index, onSuccess, shared_.get()));
}

bool PulseAudioClient::listModules(std::vector<PulseModuleInfo>& out) {
    out.clear();
    LoopLock lock(calls_, loop_);
    if (!ensureConnectedLocked()) return false;
    shared_->modules = &out;
    const bool ok = awaitLocked(pa_context_get_module_info_list(context_, onModuleList, shared_.get()));
    shared_->modules = nullptr;
    return ok;
}

int PulseAudioClient::subscribe(EventHandler handler) {
    // Added before connecting, so events that follow the connection find the handler. The token is
    // returned even when no server answers; the handler then stays registered and gets events once
    // a later call connects.
    const int token = fanout_.add(std::move(handler));
    // Events flow only while connected: connect now if nobody asked yet.
    LoopLock lock(calls_, loop_);
    ensureConnectedLocked();
    return token;
}

// Takes neither the turn nor the loop lock, so it does not queue behind a call waiting for the
// server.
void PulseAudioClient::unsubscribe(int token) { fanout_.remove(token); }
