#pragma once
// Scripted device manager for the audio device layer: fixed lists, a
// selection that tests set, and a record of the selections made through it.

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
        std::lock_guard<std::mutex> l(m_);
        return speaker_;
    }
    std::vector<VRLDeviceId> getSpeakerList() override {
        std::lock_guard<std::mutex> l(m_);
        return speakers_;
    }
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
};

}  // namespace vrltest
