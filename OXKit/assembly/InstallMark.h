#pragma once
// Marks the functions the assembly puts into a std::function slot, so that
// a check can tell them from a function someone else put there without
// comparing std::function objects (which C++ cannot do). Every marked
// function holds the mark's token; the mark sees whether any of them is
// still held somewhere. A slot overwritten by another function drops its
// marked copy and, when that was the last, the mark reads as gone.
//
// Threads: any; the token is made under the mark's lock.

#include <memory>
#include <utility>

#include "VRLSdwan/Utils/VRLMutex.h"

class InstallMark {
public:
    // `f` wrapped so that it holds this mark's token.
    template <typename F>
    auto wrap(F f) {
        return [token = token(), f = std::move(f)](auto&&... args) {
            return f(std::forward<decltype(args)>(args)...);
        };
    }

    // A function wrapped by this mark is still held somewhere.
    bool held() const {
        vrl::LockGuard lk(mutex_);
        return !token_.expired();
    }

private:
    std::shared_ptr<const int> token() {
        vrl::LockGuard lk(mutex_);
        auto t = token_.lock();
        if (!t) {
            t = std::make_shared<const int>(0);
            token_ = t;
        }
        return t;
    }

    mutable vrl::Mutex mutex_;
    std::weak_ptr<const int> token_ VRL_GUARDED_BY(mutex_);
};
