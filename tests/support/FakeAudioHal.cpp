/*
 * Stands in for an audio hardware layer in memory: made-up devices answer property calls and drive
 * IO procedures on real threads. Control calls change a device, listeners hear of some of those
 * changes, and each started procedure gets a thread that feeds it a constant input and records
 * what it writes, which the query methods then report. One mutex, m_, guards devices, listeners
 * and settings; it is not recursive, so it is released before a listener or IO procedure is called
 * and before a thread is joined. A procedure must be created before it is started.
 */
#include "tests/support/FakeAudioHal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vrltest {

using namespace vrl::hal;  // NOLINT

namespace {
// Key codes run from 0 to 127; setting a code beyond that is ignored, and reading one answers "not
// down".
constexpr uint32_t kKeyCount = 128;
// Bounds the recording of a device left running, so a long test does not grow it without end.
constexpr size_t kMaxPlayedSeconds = 10;
constexpr uint32_t kFloatBytes = 4;

// Describes 32-bit float samples; two channels give 4 * 2 = 8 bytes per frame.
StreamFormat floatFormat(double rate, uint32_t channels, const FakeAudioHal::DeviceSetup& setup) {
    StreamFormat f{};
    f.sampleRate = rate;
    f.formatID = setup.formatID;
    f.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked | (setup.nonInterleaved ? kFormatFlagIsNonInterleaved : 0);
    f.bytesPerPacket = kFloatBytes * channels;
    f.framesPerPacket = setup.framesPerPacket;
    f.bytesPerFrame = kFloatBytes * channels;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 32;
    return f;
}

// Answers a fixed-size property. On entry *ioSize is the room the caller has, on success the bytes
// written; when the room is too small neither data nor *ioSize is touched. The size comes from T,
// so the caller must pass a value of exactly the property's type, as uint32_t{1} does.
template <class T>
Status put(void* data, uint32_t* ioSize, const T& value) {
    if (*ioSize < sizeof(T)) return kBadPropertySizeError;
    std::memcpy(data, &value, sizeof(T));
    *ioSize = sizeof(T);
    return kNoError;
}
}  // namespace

// All of a device's state, read and written under m_. A removed device keeps its entry with alive
// false, so its recording and cycle count can still be read afterwards.
struct FakeAudioHal::Device {
    DeviceSetup setup;
    bool alive = true;
    StreamFormat inFormat{};
    StreamFormat outFormat{};
    // Zero until a client sets the buffer size property.
    uint32_t inBufferBytes = 0;
    uint32_t outBufferBytes = 0;
    // Controls: index 0 master, 1..n channels; per scope.
    std::vector<float> inVolume, outVolume;
    std::vector<uint32_t> inMute, outMute;
    float inputValue = 0.25f;
    std::vector<float> played;
    uint64_t cycles = 0;
    bool stalled = false;
    // procs holds what was registered, runners what is running now. An id can be in procs alone,
    // before a start or after a stop.
    std::map<IOProcID, std::pair<IOProc, void*>> procs;
    std::map<IOProcID, std::unique_ptr<Runner>> runners;

    uint32_t channels(uint32_t scope) const { return scope == kScopeInput ? setup.inputChannels : setup.outputChannels; }
    // A device has either one master control or controls per channel, never both. With
    // masterControls false, two channels and channelControls {true, false}, element 1 has a
    // control, while 0, 2 and 3 have none. True also means the element is a valid index into the
    // volume and mute vectors, which the property calls rely on.
    bool hasControl(uint32_t scope, uint32_t element) const {
        if (channels(scope) == 0) return false;
        if (element == 0) return setup.masterControls;
        if (setup.masterControls || element > channels(scope)) return false;
        return element - 1 < setup.channelControls.size() && setup.channelControls[element - 1];
    }
};

// One started IO procedure and its thread. It lives on the heap because the thread keeps a raw
// pointer to it while ownership moves from the device's map to a local variable or to finished_;
// it must outlive the thread.
struct FakeAudioHal::Runner {
    ObjectID device = 0;
    IOProcID id = 0;
    IOProc proc = nullptr;
    void* client = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
};

FakeAudioHal::FakeAudioHal() : keys_(kKeyCount, false) {}

FakeAudioHal::~FakeAudioHal() {
    std::vector<std::unique_ptr<Runner>> all;
    {
        // Only the ownership is taken under the lock. The threads lock m_ in each cycle, so
        // joining them in here would deadlock.
        std::lock_guard<std::mutex> l(m_);
        for (auto& d : devices_)
            for (auto& r : d.second->runners) all.push_back(std::move(r.second));
        for (auto& r : finished_) all.push_back(std::move(r));
        finished_.clear();
    }
    for (auto& r : all) stopRunner(r);
}

// Wakes those who wait on waitCv_. The mutex is taken and dropped first so that a waiter which has
// tested its condition under waitMutex_, but is not yet asleep, cannot miss the notification.
void FakeAudioHal::changed() {
    { std::lock_guard<std::mutex> l(waitMutex_); }
    waitCv_.notify_all();
}

// The caller must hold m_, and the pointer is good only while it does. A removed device counts as
// not found.
FakeAudioHal::Device* FakeAudioHal::find(ObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() || !it->second->alive ? nullptr : it->second.get();
}

const FakeAudioHal::Device* FakeAudioHal::find(ObjectID id) const {
    auto it = devices_.find(id);
    return it == devices_.end() || !it->second->alive ? nullptr : it->second.get();
}

ObjectID FakeAudioHal::addDevice(const DeviceSetup& setup) {
    std::lock_guard<std::mutex> l(m_);
    auto d = std::make_unique<Device>();
    d->setup = setup;
    d->inFormat = floatFormat(setup.sampleRate, setup.inputChannels, setup);
    d->outFormat = floatFormat(setup.sampleRate, setup.outputChannels, setup);
    // One more than the channel count, as element 0 is the master; a stereo side has three
    // entries. Values are kept even for elements without a control.
    d->inVolume.assign(setup.inputChannels + 1, setup.initialVolume);
    d->outVolume.assign(setup.outputChannels + 1, setup.initialVolume);
    d->inMute.assign(setup.inputChannels + 1, 0);
    d->outMute.assign(setup.outputChannels + 1, 0);
    // Ids only count up, so the id of a removed device is not given to a later one.
    const ObjectID id = nextId_++;
    devices_[id] = std::move(d);
    return id;
}

// Marks the device dead first, so new calls fail with kBadDeviceError and its threads leave their
// loops, then joins those threads and only then tells the listeners. By the time they run, the
// device is out of the device list and is no longer a default. An unknown id changes nothing and
// notifies nobody.
void FakeAudioHal::removeDevice(ObjectID id) {
    std::vector<std::unique_ptr<Runner>> stopping;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        it->second->alive = false;
        for (auto& r : it->second->runners) stopping.push_back(std::move(r.second));
        it->second->runners.clear();
        if (defaultInput_ == id) defaultInput_ = 0;
        if (defaultOutput_ == id) defaultOutput_ = 0;
    }
    for (auto& r : stopping) stopRunner(r);
    notify(kSystemObject, {kPropertyDevices, kScopeGlobal, kElementMaster});
    changed();
}

// Stores the id without looking the device up and without calling listeners; 0 is the value
// removeDevice leaves when the default goes away.
void FakeAudioHal::setDefaultInput(ObjectID id) {
    std::lock_guard<std::mutex> l(m_);
    defaultInput_ = id;
}

void FakeAudioHal::setDefaultOutput(ObjectID id) {
    std::lock_guard<std::mutex> l(m_);
    defaultOutput_ = id;
}

// A running procedure sees the new channel count from its next cycle on. The number of frames per
// cycle still follows the sample rate the device was added with.
void FakeAudioHal::setStreamFormat(ObjectID id, uint32_t scope, const StreamFormat& format) {
    {
        std::lock_guard<std::mutex> l(m_);
        Device* d = find(id);
        if (d == nullptr) return;
        (scope == kScopeInput ? d->inFormat : d->outFormat) = format;
    }
    // Outside the block above, because notify takes m_ itself.
    notify(id, {kPropertyStreamFormat, scope, kElementMaster});
}

void FakeAudioHal::setDataSource(ObjectID id, uint32_t source) {
    {
        std::lock_guard<std::mutex> l(m_);
        Device* d = find(id);
        if (d == nullptr) return;
        d->setup.dataSource = source;
    }
    notify(id, {kPropertyDataSource, kScopeOutput, kElementMaster});
}

// Becomes the value of every input sample from the next cycle prepared; a cycle already waiting
// for its time keeps the old one.
void FakeAudioHal::setInputValue(ObjectID id, float value) {
    std::lock_guard<std::mutex> l(m_);
    if (Device* d = find(id)) d->inputValue = value;
}

void FakeAudioHal::setKeyDown(uint32_t keyCode, bool down) {
    std::lock_guard<std::mutex> l(m_);
    if (keyCode < keys_.size()) keys_[keyCode] = down;
}

void FakeAudioHal::setHardwareModel(std::string model) {
    std::lock_guard<std::mutex> l(m_);
    model_ = std::move(model);
}

// Applies to all devices; a running thread picks it up when it prepares its next cycle.
void FakeAudioHal::setIoPeriodMs(int ms) {
    std::lock_guard<std::mutex> l(m_);
    ioPeriodMs_ = ms;
}

// Makes size, get and set calls for this selector return the status, whatever the object, scope or
// element, until kNoError clears it. HasProperty and IsPropertySettable do not look at it.
void FakeAudioHal::failProperty(uint32_t selector, Status status) {
    std::lock_guard<std::mutex> l(m_);
    if (status == kNoError) {
        failing_.erase(selector);
    } else {
        failing_[selector] = status;
    }
}

// A stalled device keeps its threads, but they skip the procedure, so cycles and recording stand
// still until the stall is lifted.
void FakeAudioHal::stallIo(ObjectID id, bool stalled) {
    std::lock_guard<std::mutex> l(m_);
    if (Device* d = find(id)) d->stalled = stalled;
}

std::vector<float> FakeAudioHal::played(ObjectID id) const {
    std::lock_guard<std::mutex> l(m_);
    // Looks in the map directly instead of through find, so the recording survives removeDevice.
    auto it = devices_.find(id);
    return it == devices_.end() ? std::vector<float>{} : it->second->played;
}

uint64_t FakeAudioHal::ioCycles(ObjectID id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = devices_.find(id);
    return it == devices_.end() ? 0 : it->second->cycles;
}

// A procedure that stopped itself no longer counts, even while its last call is still finishing,
// as its runner has already left the map.
bool FakeAudioHal::ioRunning(ObjectID id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    for (auto& r : it->second->runners)
        if (r.second && !r.second->stop) return true;
    return false;
}

int FakeAudioHal::ioProcCount(ObjectID id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = devices_.find(id);
    return it == devices_.end() ? 0 : static_cast<int>(it->second->procs.size());
}

uint32_t FakeAudioHal::bufferSizeBytes(ObjectID id, uint32_t scope) const {
    std::lock_guard<std::mutex> l(m_);
    const Device* d = find(id);
    return d == nullptr ? 0 : (scope == kScopeInput ? d->inBufferBytes : d->outBufferBytes);
}

// Returns -1 for an unknown or removed device and for an element past the last channel. It reads
// the stored value whether or not the element has a control.
float FakeAudioHal::volume(ObjectID id, uint32_t scope, uint32_t element) const {
    std::lock_guard<std::mutex> l(m_);
    const Device* d = find(id);
    if (d == nullptr) return -1;
    const auto& v = scope == kScopeInput ? d->inVolume : d->outVolume;
    return element < v.size() ? v[element] : -1;
}

// Writes past the property interface: no control is needed, and no listener is called.
void FakeAudioHal::setVolume(ObjectID id, uint32_t scope, uint32_t element, float value) {
    std::lock_guard<std::mutex> l(m_);
    Device* d = find(id);
    if (d == nullptr) return;
    auto& v = scope == kScopeInput ? d->inVolume : d->outVolume;
    if (element < v.size()) v[element] = value;
}

uint32_t FakeAudioHal::mute(ObjectID id, uint32_t scope, uint32_t element) const {
    std::lock_guard<std::mutex> l(m_);
    const Device* d = find(id);
    if (d == nullptr) return 0;
    const auto& v = scope == kScopeInput ? d->inMute : d->outMute;
    return element < v.size() ? v[element] : 0;
}

// Counts registrations in all scopes and elements, so one client listening on both input and
// output counts twice.
int FakeAudioHal::listenerCount(ObjectID object, uint32_t selector) const {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
        return x.object == object && x.address.selector == selector;
    }));
}

// ---- properties -------------------------------------------------------------------

bool FakeAudioHal::HasProperty(ObjectID object, const PropertyAddress& a) {
    std::lock_guard<std::mutex> l(m_);
    if (object == kSystemObject) {
        return a.selector == kPropertyDevices || a.selector == kPropertyDefaultInputDevice ||
               a.selector == kPropertyDefaultOutputDevice || a.selector == kPropertyRunLoop;
    }
    const Device* d = find(object);
    if (d == nullptr) return false;
    switch (a.selector) {
        // Optional features follow the device's setup, so a test can present hardware that lacks
        // them.
        case kPropertyHogMode: return d->setup.hasHogMode;
        case kPropertyDataSource: return d->setup.hasDataSource && a.scope == kScopeOutput;
        case kPropertyVolumeScalar:
        case kPropertyMute: return d->hasControl(a.scope, a.element);
        default: return true;
    }
}

Status FakeAudioHal::IsPropertySettable(ObjectID object, const PropertyAddress& a, bool* settable) {
    std::lock_guard<std::mutex> l(m_);
    *settable = false;
    const Device* d = find(object);
    if (d == nullptr) return kBadDeviceError;
    if (a.selector == kPropertyVolumeScalar || a.selector == kPropertyMute) {
        if (!d->hasControl(a.scope, a.element)) return kUnknownPropertyError;
        *settable = true;
    } else if (a.selector == kPropertyBufferSize) {
        *settable = true;
    }
    return kNoError;
}

Status FakeAudioHal::GetPropertyDataSize(ObjectID object, const PropertyAddress& a, uint32_t* size) {
    std::lock_guard<std::mutex> l(m_);
    auto f = failing_.find(a.selector);
    // An injected failure comes before the object is looked up, so it also hides a bad device id.
    if (f != failing_.end()) return f->second;
    if (object == kSystemObject) {
        if (a.selector == kPropertyDevices) {
            uint32_t n = 0;
            // Removed devices are still in the map but must not be listed: with three added and
            // one removed, the size is that of two ids.
            for (auto& d : devices_) n += d.second->alive ? 1 : 0;
            *size = n * sizeof(ObjectID);
            return kNoError;
        }
        *size = sizeof(ObjectID);
        return kNoError;
    }
    if (find(object) == nullptr) return kBadDeviceError;
    *size = a.selector == kPropertyStreamConfiguration ? sizeof(uint32_t) : sizeof(uint32_t);
    return kNoError;
}

Status FakeAudioHal::GetPropertyData(ObjectID object, const PropertyAddress& a, uint32_t* ioSize, void* data) {
    std::lock_guard<std::mutex> l(m_);
    auto f = failing_.find(a.selector);
    if (f != failing_.end()) return f->second;
    if (object == kSystemObject) {
        switch (a.selector) {
            case kPropertyDevices: {
                std::vector<ObjectID> ids;
                for (auto& d : devices_)
                    if (d.second->alive) ids.push_back(d.first);
                const uint32_t bytes = static_cast<uint32_t>(ids.size() * sizeof(ObjectID));
                // The list can have grown since the caller asked for its size; it then gets an
                // error, not a shortened list.
                if (*ioSize < bytes) return kBadPropertySizeError;
                if (!ids.empty()) std::memcpy(data, ids.data(), bytes);
                *ioSize = bytes;
                return kNoError;
            }
            case kPropertyDefaultInputDevice: return put(data, ioSize, defaultInput_);
            case kPropertyDefaultOutputDevice: return put(data, ioSize, defaultOutput_);
            default: return kUnknownPropertyError;
        }
    }
    Device* d = find(object);
    if (d == nullptr) return kBadDeviceError;
    const bool in = a.scope == kScopeInput;
    switch (a.selector) {
        // Constant, because a removed device was already answered with kBadDeviceError above.
        case kPropertyDeviceIsAlive: return put(data, ioSize, uint32_t{1});
        case kPropertyStreamConfiguration: return put(data, ioSize, d->channels(a.scope));
        case kPropertyDeviceName:
        case kPropertyDeviceManufacturer: {
            const std::string& s = a.selector == kPropertyDeviceName ? d->setup.name : d->setup.manufacturer;
            // Cuts the text to the caller's room and always ends it with a zero when there is any
            // room: "abc" needs 4 bytes, and with room for 3 it arrives as "ab".
            const uint32_t n = std::min<uint32_t>(*ioSize, static_cast<uint32_t>(s.size() + 1));
            std::memcpy(data, s.c_str(), n);
            if (n > 0) static_cast<char*>(data)[n - 1] = '\0';
            *ioSize = n;
            return kNoError;
        }
        case kPropertyStreamFormat: return put(data, ioSize, in ? d->inFormat : d->outFormat);
        case kPropertyBufferSizeRange: return put(data, ioSize, d->setup.bufferRange);
        case kPropertyBufferSize: return put(data, ioSize, in ? d->inBufferBytes : d->outBufferBytes);
        case kPropertyLatency: return put(data, ioSize, d->setup.latencyFrames);
        // Builds a stream id from the device id: device 3 has stream 31 for input and 32 for
        // output.
        case kPropertyStreams: return put(data, ioSize, object * 10 + (in ? 1 : 2));
        case kPropertyDataSource:
            if (!d->setup.hasDataSource) return kUnknownPropertyError;
            return put(data, ioSize, d->setup.dataSource);
        case kPropertyHogMode:
            if (!d->setup.hasHogMode) return kUnknownPropertyError;
            return put(data, ioSize, d->setup.hogPid);
        case kPropertyVolumeScalar:
            if (!d->hasControl(a.scope, a.element)) return kUnknownPropertyError;
            // The index needs no check of its own: hasControl accepts only element 0 or an
            // existing channel, and the vectors have an entry for each.
            return put(data, ioSize, (in ? d->inVolume : d->outVolume)[a.element]);
        case kPropertyMute:
            if (!d->hasControl(a.scope, a.element)) return kUnknownPropertyError;
            return put(data, ioSize, (in ? d->inMute : d->outMute)[a.element]);
        default: return kUnknownPropertyError;
    }
}

Status FakeAudioHal::SetPropertyData(ObjectID object, const PropertyAddress& a, uint32_t size, const void* data) {
    std::lock_guard<std::mutex> l(m_);
    auto f = failing_.find(a.selector);
    if (f != failing_.end()) return f->second;
    // The run loop setting is accepted and dropped, as nothing here uses one.
    if (object == kSystemObject) return a.selector == kPropertyRunLoop ? kNoError : kUnknownPropertyError;
    Device* d = find(object);
    if (d == nullptr) return kBadDeviceError;
    const bool in = a.scope == kScopeInput;
    switch (a.selector) {
        case kPropertyBufferSize:
            if (size != sizeof(uint32_t)) return kBadPropertySizeError;
            // Kept for bufferSizeBytes and later reads only; the IO thread sizes its buffers from
            // the sample rate and period instead.
            std::memcpy(in ? &d->inBufferBytes : &d->outBufferBytes, data, sizeof(uint32_t));
            return kNoError;
        case kPropertyVolumeScalar:
            if (!d->hasControl(a.scope, a.element) || size != sizeof(float)) return kUnknownPropertyError;
            std::memcpy(&(in ? d->inVolume : d->outVolume)[a.element], data, sizeof(float));
            return kNoError;
        case kPropertyMute:
            if (!d->hasControl(a.scope, a.element) || size != sizeof(uint32_t)) return kUnknownPropertyError;
            std::memcpy(&(in ? d->inMute : d->outMute)[a.element], data, sizeof(uint32_t));
            return kNoError;
        default: return kUnknownPropertyError;
    }
}

// Does not look for duplicates: a listener added twice is called twice and has to be removed
// twice.
Status FakeAudioHal::AddPropertyListener(ObjectID object, const PropertyAddress& a, PropertyListenerProc proc,
                                         void* client) {
    std::lock_guard<std::mutex> l(m_);
    listeners_.push_back({object, a, proc, client});
    return kNoError;
}

Status FakeAudioHal::RemovePropertyListener(ObjectID object, const PropertyAddress& a, PropertyListenerProc proc,
                                            void* client) {
    std::lock_guard<std::mutex> l(m_);
    // Client and procedure must both match, so two clients sharing one procedure are removed
    // separately. The element is not compared.
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
        return x.object == object && x.address.selector == a.selector && x.address.scope == a.scope &&
               x.proc == proc && x.client == client;
    });
    if (it == listeners_.end()) return kUnknownPropertyError;
    listeners_.erase(it);
    return kNoError;
}

// Calls a copy of the matching listeners without the lock, so a listener may query properties or
// remove itself. A change in the global scope reaches listeners of every scope; a change in the
// input scope reaches only those registered for input.
void FakeAudioHal::notify(ObjectID object, const PropertyAddress& address) {
    std::vector<Listener> matching;
    {
        std::lock_guard<std::mutex> l(m_);
        for (auto& x : listeners_) {
            if (x.object == object && x.address.selector == address.selector &&
                (x.address.scope == address.scope || address.scope == kScopeGlobal)) {
                matching.push_back(x);
            }
        }
    }
    for (auto& x : matching) x.proc(object, 1, &address, x.client);
}

// ---- IO ---------------------------------------------------------------------------

Status FakeAudioHal::CreateIOProcID(ObjectID device, IOProc proc, void* client, IOProcID* outID) {
    std::lock_guard<std::mutex> l(m_);
    Device* d = find(device);
    if (d == nullptr) return kBadDeviceError;
    *outID = nextProc_++;
    d->procs[*outID] = {proc, client};
    return kNoError;
}

Status FakeAudioHal::DestroyIOProcID(ObjectID device, IOProcID id) {
    std::lock_guard<std::mutex> l(m_);
    Device* d = find(device);
    if (d == nullptr) return kBadDeviceError;
    // Removes the registration only. A thread already started holds its own copy of the procedure
    // and runs until DeviceStop.
    if (d->procs.erase(id) == 0) return kIllegalOperationError;
    return kNoError;
}

Status FakeAudioHal::DeviceStart(ObjectID device, IOProcID id) {
    // Must come before the lock, as it takes m_ itself and may wait for threads that need it.
    reapFinished();
    std::lock_guard<std::mutex> l(m_);
    Device* d = find(device);
    if (d == nullptr) return kBadDeviceError;
    auto p = d->procs.find(id);
    if (p == d->procs.end()) return kIllegalOperationError;
    // Starting a running procedure again succeeds without a second thread.
    if (d->runners.count(id) != 0) return kNoError;
    auto runner = std::make_unique<Runner>();
    runner->device = device;
    runner->id = id;
    runner->proc = p->second.first;
    runner->client = p->second.second;
    Runner* raw = runner.get();
    d->runners[id] = std::move(runner);
    // Started while m_ is held. The new thread cannot get past its first lock until this
    // assignment is done, so a DeviceStop made from the procedure finds the thread's id in place.
    raw->thread = std::thread([this, raw] { runIo(raw); });
    return kNoError;
}

// When called from another thread, it returns only after the procedure has finished its last call,
// so the client data may then be freed. Stopping something that is not running succeeds.
Status FakeAudioHal::DeviceStop(ObjectID device, IOProcID id) {
    std::unique_ptr<Runner> runner;
    {
        std::lock_guard<std::mutex> l(m_);
        Device* d = find(device);
        if (d == nullptr) return kBadDeviceError;
        auto it = d->runners.find(id);
        if (it == d->runners.end()) return kNoError;
        runner = std::move(it->second);
        d->runners.erase(it);
        if (runner->thread.get_id() == std::this_thread::get_id()) {
            // Stopped from inside its own IO procedure: it ends after the call.
            runner->stop = true;
            // A thread cannot join itself, so the runner is parked here; a later DeviceStart,
            // HardwareUnload or the destructor joins it.
            finished_.push_back(std::move(runner));
            return kNoError;
        }
    }
    stopRunner(runner);
    changed();
    return kNoError;
}

// The caller must own the runner, already taken out of the shared containers, and must not hold
// m_. The join can take up to the rest of an IO period plus one call of the procedure.
void FakeAudioHal::stopRunner(std::unique_ptr<Runner>& runner) {
    if (!runner) return;
    runner->stop = true;
    if (runner->thread.joinable() && runner->thread.get_id() != std::this_thread::get_id()) runner->thread.join();
}

void FakeAudioHal::reapFinished() {
    std::vector<std::unique_ptr<Runner>> done;
    {
        std::lock_guard<std::mutex> l(m_);
        done.swap(finished_);
    }
    for (auto& r : done) stopRunner(r);
}

Status FakeAudioHal::HardwareUnload() {
    reapFinished();
    return kNoError;
}

// Host time is in nanoseconds of the steady clock, the same unit runIo uses for its time stamps.
uint64_t FakeAudioHal::CurrentHostTime() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool FakeAudioHal::KeyState(uint32_t keyCode) {
    std::lock_guard<std::mutex> l(m_);
    return keyCode < keys_.size() && keys_[keyCode];
}

std::string FakeAudioHal::HardwareModel() {
    std::lock_guard<std::mutex> l(m_);
    return model_;
}

// The body of an IO thread. Each cycle copies the settings under the lock, sleeps until its time,
// calls the procedure unlocked and then records the output under the lock again.
void FakeAudioHal::runIo(Runner* runner) {
    std::vector<float> input;
    std::vector<float> output;
    auto next = std::chrono::steady_clock::now();
    while (!runner->stop) {
        int periodMs = 0;
        bool stalled = false;  // read again after the wait: a stall set meanwhile holds
        uint32_t inCh = 0;
        uint32_t outCh = 0;
        size_t frames = 0;
        {
            std::lock_guard<std::mutex> l(m_);
            Device* d = find(runner->device);
            // Removal of the device ends the thread here, even before it is told to stop.
            if (d == nullptr) break;
            periodMs = ioPeriodMs_;
            stalled = d->stalled;
            inCh = d->inFormat.channelsPerFrame;
            outCh = d->outFormat.channelsPerFrame;
            // At 48000 Hz and a period of 10 ms this is 480 frames; with two input channels the
            // input then holds 960 samples.
            frames = static_cast<size_t>(d->setup.sampleRate * periodMs / 1000);
            input.assign(frames * inCh, d->inputValue);
        }
        // Deadlines are added up from the start instead of from the current time, so the length of
        // the procedure's calls does not slow the pace. After a late cycle the following ones run
        // without a wait until they have caught up.
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
        // The stop may have come during the sleep; without this check the procedure would get one
        // more call.
        if (runner->stop) break;
        {
            std::lock_guard<std::mutex> l(m_);
            const Device* d = find(runner->device);
            // A device removed during the sleep is treated as stalled; the next pass then leaves
            // the loop.
            stalled = d == nullptr || d->stalled;
        }
        if (stalled) continue;

        // Silence beforehand, so a procedure that writes nothing is recorded as zeros and not as
        // the previous cycle's sound.
        output.assign(frames * outCh, 0.0f);
        // All channels share one interleaved buffer. 480 stereo frames make 480 * 2 * 4 = 3840
        // bytes.
        BufferList in{1, {{inCh, static_cast<uint32_t>(input.size() * sizeof(float)), input.data()}}};
        BufferList out{1, {{outCh, static_cast<uint32_t>(output.size() * sizeof(float)), output.data()}}};
        const uint64_t nowNs = CurrentHostTime();
        const uint64_t periodNs = static_cast<uint64_t>(periodMs) * 1000000u;
        const TimeStamp now{nowNs};
        // Input is stamped one period in the past and output one period ahead; with 10 ms that is
        // 10,000,000 ns either side of now.
        const TimeStamp inTime{nowNs - periodNs};
        const TimeStamp outTime{nowNs + periodNs};
        runner->proc(runner->device, &now, &in, &inTime, &out, &outTime, runner->client);
        {
            std::lock_guard<std::mutex> l(m_);
            // Uses the map and not find, so a call that was under way when the device was removed
            // is still counted and recorded.
            auto it = devices_.find(runner->device);
            if (it != devices_.end()) {
                Device& d = *it->second;
                ++d.cycles;
                // For 48000 Hz stereo the limit is 48000 * 10 * 2 = 960000 samples. It is tested
                // before appending, so the last buffer may go past it.
                const size_t cap = static_cast<size_t>(d.setup.sampleRate) * kMaxPlayedSeconds * std::max(outCh, 1u);
                if (outCh > 0 && d.played.size() < cap) {
                    // The procedure may lower dataByteSize to say it filled less; a larger value
                    // is cut to the real buffer.
                    const size_t n = std::min<size_t>(out.buffers[0].dataByteSize / sizeof(float), output.size());
                    d.played.insert(d.played.end(), output.begin(), output.begin() + static_cast<long>(n));
                }
            }
        }
        changed();
    }
}

}  // namespace vrltest
