#pragma once
// Lock ownership written into the code: which lock guards a member, which
// lock a function needs or must not hold. Under clang the annotations feed
// -Wthread-safety, which then checks every access at compile time; under
// GCC they expand to nothing.
//
// Standard mutexes carry no annotations, so annotated state is guarded by
// vrl::Mutex (VRLSdwan/Utils/VRLMutex.h).

#if defined(__clang__)
#define VRL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VRL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (vrl::Mutex).
#define VRL_CAPABILITY(name) VRL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime (vrl::LockGuard).
#define VRL_SCOPED_CAPABILITY VRL_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with `lock` held.
#define VRL_GUARDED_BY(lock) VRL_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points to is read and written only with `lock` held.
#define VRL_PT_GUARDED_BY(lock) VRL_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller must hold the locks.
#define VRL_REQUIRES(...) VRL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define VRL_EXCLUDES(...) VRL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / releases the locks (the object itself when none are named).
#define VRL_ACQUIRE(...) VRL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VRL_RELEASE(...) VRL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VRL_TRY_ACQUIRE(...) VRL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the capability is held and stops the
// process otherwise; the analysis then treats it as held.
#define VRL_ASSERT_CAPABILITY(x) VRL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define VRL_RETURN_CAPABILITY(lock) VRL_THREAD_ANNOTATION(lock_returned(lock))
// The analysis skips this function; say why at each use.
#define VRL_NO_THREAD_SAFETY_ANALYSIS VRL_THREAD_ANNOTATION(no_thread_safety_analysis)
