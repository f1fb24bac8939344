#pragma once
// Reference counting of the device module: the interface, the object that
// adds the counter, and the counted pointer.

#include <atomic>
#include <utility>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

enum class RefCountReleaseStatus { kDroppedLastRef, kOtherRefsRemained };

class RefCountInterface {
public:
    virtual void AddRef() const = 0;
    // 0 when the last reference was dropped (the object is gone), else 1.
    virtual int Release() const = 0;

protected:
    virtual ~RefCountInterface() = default;
};

template <class T>
class RefCountedObject : public T {
public:
    template <class... Args>
    explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

    void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
    int Release() const override {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return 0;
        }
        return 1;
    }
    virtual bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

protected:
    ~RefCountedObject() override = default;

private:
    mutable std::atomic<int32_t> count_{0};
};

template <class T>
class scoped_refptr {
public:
    scoped_refptr() = default;
    scoped_refptr(T* p) : ptr_(p) {  // NOLINT: implicit like the original
        if (ptr_) ptr_->AddRef();
    }
    scoped_refptr(const scoped_refptr& o) : scoped_refptr(o.ptr_) {}
    template <class U>
    scoped_refptr(const scoped_refptr<U>& o) : scoped_refptr(o.get()) {}
    scoped_refptr(scoped_refptr&& o) noexcept : ptr_(o.release()) {}
    ~scoped_refptr() {
        if (ptr_) ptr_->Release();
    }
    scoped_refptr& operator=(scoped_refptr o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Hands the reference to the caller.
    T* release() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

private:
    T* ptr_ = nullptr;
};

VRL_ADM_NAMESPACE_END
}  // namespace rtc
