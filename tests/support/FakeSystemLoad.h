/*
 * Feeds scripted CPU and memory figures to code that samples system load. Each setter replaces one
 * stored sample, and the matching read returns it through answer(), which turns every read into a
 * failure while the fail flag is set. Samples don't advance by themselves: a test that needs a
 * change between two reads calls the setter again in between. One mutex guards it all, so the test
 * and a sampling thread can run side by side.
 */
#pragma once
// Scripted CPU and memory counters for VRLDeviceInfo.

#include <cerrno>
#include <mutex>
#include <optional>

#include "VRLSdwan/platform/linux/SystemLoadSource.h"

namespace vrltest {

class FakeSystemLoad : public vrl::platform::SystemLoadSource {
public:
    // Set the counters the next reads return; `fail` makes every read fail.
    void setMachineTicks(uint64_t total, uint64_t idle) {
        std::lock_guard<std::mutex> l(m_);
        // Filled by position, so the order must match the fields of the struct; the other setters
        // rely on the same.
        ticks_ = {total, idle};
    }
    void setProcessCpu(double cpuSeconds, double startSeconds, double nowSeconds) {
        std::lock_guard<std::mutex> l(m_);
        cpu_ = {cpuSeconds, startSeconds, nowSeconds};
    }
    void setProcessMemory(uint64_t resident, uint64_t virt) {
        std::lock_guard<std::mutex> l(m_);
        procMem_ = {resident, virt};
    }
    void setMachineMemory(uint64_t freeBytes, uint64_t total) {
        std::lock_guard<std::mutex> l(m_);
        machMem_ = {freeBytes, total};
    }
    // Leaves the stored samples alone, so setFail(false) brings back the earlier values.
    void setFail(bool fail) {
        std::lock_guard<std::mutex> l(m_);
        fail_ = fail;
    }
    // Reads of the process and machine CPU counters so far.
    int processCpuReads() const {
        std::lock_guard<std::mutex> l(m_);
        return processReads_;
    }
    int machineTickReads() const {
        std::lock_guard<std::mutex> l(m_);
        return machineReads_;
    }

    std::optional<vrl::platform::MachineCpuTicks> machineCpuTicks() override {
        std::lock_guard<std::mutex> l(m_);
        // Counted before the outcome is decided, so failed reads count too.
        ++machineReads_;
        return answer(ticks_);
    }
    std::optional<vrl::platform::ProcessCpuSample> processCpu() override {
        std::lock_guard<std::mutex> l(m_);
        ++processReads_;
        return answer(cpu_);
    }
    std::optional<vrl::platform::ProcessMemory> processMemory() override {
        std::lock_guard<std::mutex> l(m_);
        return answer(procMem_);
    }
    std::optional<vrl::platform::MachineMemory> machineMemory() override {
        std::lock_guard<std::mutex> l(m_);
        return answer(machMem_);
    }

private:
    // Called with the mutex already held; locking here again would deadlock.
    template <typename T>
    std::optional<T> answer(const T& value) {
        if (fail_) {
            // Fails the way a system call does, with errno set for callers that report it.
            errno = EIO;
            return std::nullopt;
        }
        return value;
    }

    mutable std::mutex m_;
    bool fail_ = false;
    int processReads_ = 0;
    int machineReads_ = 0;
    vrl::platform::MachineCpuTicks ticks_;
    vrl::platform::ProcessCpuSample cpu_;
    vrl::platform::ProcessMemory procMem_;
    vrl::platform::MachineMemory machMem_;
};

}  // namespace vrltest
