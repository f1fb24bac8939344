#pragma once
// A thread's own T, for state that an exit hook may still reach. glibc
// destroys the main thread's thread_local objects when exit() begins, before
// it runs the exit hooks and the static destructors (and, on any thread,
// before the thread_local destructors registered after them): a plain
// thread_local object is then used after its end. get() answers null once
// the calling thread's T is destroyed, and the caller does without it (each
// use says how). The mark that tells is trivially destructible, so it
// answers until the thread's storage itself goes.
//
// `Tag` tells two records of one type apart.

namespace vrl {

template <class T, class Tag>
class ThreadRecord {
public:
    // The calling thread's T, made at its first use; null once destroyed.
    static T* get() {
        if (gone_) return nullptr;
        return &held_.value;
    }

private:
    struct Held {
        T value{};
        ~Held() { gone_ = true; }
    };
    static thread_local bool gone_;
    static thread_local Held held_;
};

template <class T, class Tag>
thread_local bool ThreadRecord<T, Tag>::gone_ = false;

template <class T, class Tag>
thread_local typename ThreadRecord<T, Tag>::Held ThreadRecord<T, Tag>::held_;

}  // namespace vrl
