/*
 * Stands in for the device manager with plain stored values behind one mutex. A test fills the
 * lists and the current selection, the code under test reads them back as copies, and selections
 * made through the interface replace the current one and are counted. Nothing here tells observers
 * by itself: after changing the state, a test calls notifyObservers() to deliver the event. The
 * speaker hook and the observers run with the mutex released, so they may call back into this
 * object.
 */
#pragma once
// Scripted device manager for the audio device layer: fixed lists, a
// selection that tests set, and a record of the selections made through it.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceManager.h"

namespace vrltest {

class FakeDeviceManager : public VRLDeviceManager {
public:
    VRLDeviceId getSelectedMicrophone() override {
        std::lock_guard<std::mutex> l(m_);
        return mic_;
    }
    std::vector<VRLDeviceId> getMicrophoneList() override {
        std::lock_guard<std::mutex> l(m_);
        return mics_;
    }
    VRLDeviceId getSelectedSpeaker() override {
        // The hook is copied out under the lock and run after it is released, because the mutex
        // isn't recursive and the hook may call setSpeakers(). The speaker is read only
        // afterwards, so a hook that changes the selection from A to B makes this same call return
        // B.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(m_);
            hook = onSelectedSpeaker_;
        }
        if (hook) hook();
        std::lock_guard<std::mutex> l(m_);
        return speaker_;
    }
    std::vector<VRLDeviceId> getSpeakerList() override {
        std::lock_guard<std::mutex> l(m_);
        return speakers_;
    }
    // Takes the id as it is, without looking it up in the microphone list, so a test can select a
    // device that isn't listed.
    void selectMicrophoneDevice(const VRLDeviceId& id) override {
        std::lock_guard<std::mutex> l(m_);
        mic_ = id;
        ++micSelections_;
    }
    void selectSpeakerDevice(const VRLDeviceId& id) override {
        std::lock_guard<std::mutex> l(m_);
        speaker_ = id;
        ++speakerSelections_;
    }

    int hasMicphonePermission(bool) override {
        std::lock_guard<std::mutex> l(m_);
        return permission_;
    }
    bool microphoneUseSystemSetting() override {
        std::lock_guard<std::mutex> l(m_);
        return followDefault_;
    }
    bool speakerUseSystemSetting() override {
        std::lock_guard<std::mutex> l(m_);
        return followDefault_;
    }
    void addDelegate(std::shared_ptr<VRLDeviceNotify> observer) override {
        std::lock_guard<std::mutex> l(m_);
        // Held weakly, so registering doesn't keep an observer alive. Adding the same one twice
        // gives two entries and two calls per notification.
        observers_.push_back(observer);
    }
    void removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) override {
        std::lock_guard<std::mutex> l(m_);
        for (auto it = observers_.begin(); it != observers_.end();) {
            auto o = it->lock();
            // Drops each entry for this observer, duplicates included, and sweeps out expired ones
            // on the way. erase() returns the next position, so the iterator advances only when
            // the entry stays.
            it = (!o || o == observer) ? observers_.erase(it) : it + 1;
        }
    }

    // Calls every live observer's `fn`, as the platform layer does on a change.
    void notifyObservers(const std::function<void(VRLDeviceNotify&)>& fn) {
        // Strong references keep the observers alive for the whole round. One that is removed by
        // an earlier callback in the round is still called.
        std::vector<std::shared_ptr<VRLDeviceNotify>> live;
        {
            std::lock_guard<std::mutex> l(m_);
            for (auto& w : observers_)
                if (auto o = w.lock()) live.push_back(o);
        }
        for (auto& o : live) fn(*o);
    }
    // Counts entries, so a destroyed observer is included until the next removeDelegate() sweeps
    // it out.
    size_t observerCount() {
        std::lock_guard<std::mutex> l(m_);
        return observers_.size();
    }
    void setPermission(int permission) {
        std::lock_guard<std::mutex> l(m_);
        permission_ = permission;
    }
    void setFollowDefault(bool follow) {
        std::lock_guard<std::mutex> l(m_);
        followDefault_ = follow;
    }
    // Runs on every getSelectedSpeaker call, without the manager's lock.
    void setOnSelectedSpeaker(std::function<void()> hook) {
        std::lock_guard<std::mutex> l(m_);
        onSelectedSpeaker_ = std::move(hook);
    }

    // Scripts list and selection in one step under the lock. Unlike selectMicrophoneDevice(), this
    // leaves micSelections() unchanged, so the count covers only selections made through the
    // interface.
    void setMicrophones(std::vector<VRLDeviceId> list, VRLDeviceId selected) {
        std::lock_guard<std::mutex> l(m_);
        mics_ = std::move(list);
        mic_ = std::move(selected);
    }
    void setSpeakers(std::vector<VRLDeviceId> list, VRLDeviceId selected) {
        std::lock_guard<std::mutex> l(m_);
        speakers_ = std::move(list);
        speaker_ = std::move(selected);
    }
    int micSelections() const {
        std::lock_guard<std::mutex> l(m_);
        return micSelections_;
    }
    int speakerSelections() const {
        std::lock_guard<std::mutex> l(m_);
        return speakerSelections_;
    }

private:
    mutable std::mutex m_;
    std::vector<VRLDeviceId> mics_, speakers_;
    VRLDeviceId mic_, speaker_;
    int micSelections_ = 0;
    int speakerSelections_ = 0;
    int permission_ = kMicPermissionAuthorized;
    bool followDefault_ = false;
    std::vector<std::weak_ptr<VRLDeviceNotify>> observers_;
    std::function<void()> onSelectedSpeaker_;
};

}  // namespace vrltest
