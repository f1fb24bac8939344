/*
 * Exercises the shared byte buffers and the NLock guard. The buffer tests build buffers from
 * strings, vectors, streams and raw memory, then compare addresses as well as contents, because
 * equality goes by bytes while sharing shows only in the pointer. The lock tests use NLock as the
 * head of a for loop, first on a real recursive mutex. A mock mutex that throws on demand then
 * checks which lock errors are retried.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace {

TEST(SharedBuffer, EmptySourcesGiveNullStartAndZeroLength) {
    boost::asio::streambuf sb;
    const shared_const_buffer cases[] = {
        shared_const_buffer(std::string()), shared_const_buffer(std::vector<char>()),
        shared_const_buffer(sb), shared_const_buffer(boost::asio::const_buffer()),
        shared_const_buffer(nullptr, 0), shared_const_buffer::EMPTY()};
    for (const auto& b : cases) {
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b, shared_const_buffer::EMPTY());
    }
    shared_buffer m(0);
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(m.size(), 0u);
    // Compares addresses, so the free function must hand out the one shared empty object and not
    // an equal copy.
    EXPECT_EQ(VRL_get_empty_shared_buffer(), &shared_const_buffer::EMPTY());
}

TEST(SharedBuffer, CopiesSourceAndComparesByBytes) {
    // The explicit length keeps the embedded NUL; without it the string would end after "a".
    std::string src("a\0bc", 4);
    shared_const_buffer a(src);
    src[0] = 'z';
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a.toString(), std::string("a\0bc", 4));

    shared_const_buffer b(std::vector<char>{'a', '\0', 'b', 'c'});
    EXPECT_EQ(a, b);
    EXPECT_NE(a.data(), b.data());
    // Equal buffers at different addresses must hash alike, or a lookup in an unordered_set would
    // miss them.
    EXPECT_EQ(std::hash<shared_const_buffer>()(a), std::hash<shared_const_buffer>()(b));

    shared_const_buffer copy = a;
    EXPECT_EQ(copy.data(), a.data());  // copies share storage

    boost::asio::streambuf sb;
    std::ostream(&sb) << "xyz";
    shared_const_buffer fromStream(sb);
    EXPECT_EQ(fromStream.toString(), "xyz");
    EXPECT_EQ(sb.size(), 3u);  // not consumed

    const unsigned char raw[] = {1, 2, 3};
    shared_buffer m(raw, 3);
    EXPECT_EQ(m.data()[2], 3);
    // A buffer made from a size alone starts zero-filled, which the last of its five bytes shows.
    EXPECT_EQ(shared_buffer(5).data()[4], 0);
}

TEST(SharedBuffer, HashIsTimes33AndServesAsSetKey) {
    // The hash starts at 0 and takes h * 33 + byte: 97, then 97 * 33 + 98 = 3299, then 3299 * 33 +
    // 99 = 108966.
    EXPECT_EQ(std::hash<shared_const_buffer>()(shared_const_buffer(std::string("abc"))), 108966u);
    EXPECT_EQ(std::hash<shared_const_buffer>()(shared_const_buffer::EMPTY()), 0u);
    std::unordered_set<shared_const_buffer> set;
    set.insert(shared_const_buffer(std::string("abc")));
    EXPECT_EQ(set.count(shared_const_buffer(std::string("abc"))), 1u);
    EXPECT_EQ(set.count(shared_const_buffer(std::string("abd"))), 0u);
}

TEST(SharedBuffer, FilledMutableBufferIsHandedOnWithoutACopy) {
    shared_buffer filled(4);
    for (size_t i = 0; i < filled.size(); ++i) filled.data()[i] = static_cast<unsigned char>('a' + i);
    const shared_const_buffer frozen(filled);
    // Both objects point at the same bytes, so a later write through the mutable buffer would show
    // in the const one.
    EXPECT_EQ(frozen.bytes(), filled.data());
    EXPECT_EQ(frozen, shared_const_buffer(std::string("abcd")));
    // The bytes live as long as either holder.
    const shared_const_buffer kept = [] {
        shared_buffer temp(3);
        temp.data()[0] = 'x';
        return shared_const_buffer(temp);
    }();
    EXPECT_EQ(kept.toString(), std::string("x\0\0", 3));
    EXPECT_EQ(shared_const_buffer(shared_buffer(0)).data(), nullptr);
    EXPECT_EQ(shared_const_buffer(shared_buffer(0)), shared_const_buffer::EMPTY());
    EXPECT_EQ(shared_const_buffer(std::vector<unsigned char>{'a', 'b'}), shared_const_buffer(std::string("ab")));
}

int guardedReturn(vrl::RecursiveMutex& m) {
    // The loop head takes the lock, and setUnlock ends the loop after one pass. The return skips
    // setUnlock, leaving the release to NLock's destructor.
    for (NLock lk(m); lk; lk.setUnlock()) {
        return 7;
    }
    return 0;
}

// Re-entry from a function called with the mutex held, as the analysis
// (one function at a time) allows it.
int nestedRuns(vrl::RecursiveMutex& m) {
    int runs = 0;
    for (NLock inner(m); inner; inner.setUnlock()) ++runs;
    return runs;
}

TEST(NLockTest, BlockRunsOnceNestsAndReleasesOnReturn) {
    vrl::RecursiveMutex m;
    int runs = 0;
    // One pass adds 1 for itself and 1 from nestedRuns, which locks the same mutex again on this
    // thread; hence 2.
    for (NLock lk(m); lk; lk.setUnlock()) runs += 1 + nestedRuns(m);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(guardedReturn(m), 7);
    const bool released = m.try_lock();
    EXPECT_TRUE(released);
    if (released) m.unlock();
}

// A mutex whose first lock attempts fail with the error code given, as a
// wait cut short by a signal would.
struct FailingMutex {
    int failures = 0;
    int code = 0;
    bool boostError = false;
    int attempts = 0;
    bool held = false;
    void lock() {
        ++attempts;
        // The attempt is counted before the test, so failures = 2 makes calls 1 and 2 throw and
        // call 3 succeed.
        if (attempts <= failures) {
            if (boostError) throw boost::lock_error(code);
            throw std::system_error(code, std::generic_category());
        }
        held = true;
    }
    void unlock() { held = false; }
};

TEST(NLockTest, RetriesOnlyAnInterruptedLock) {
    struct Case {
        int code;
        bool boostError;
        bool locks;
    };
    // EINTR must be retried from either exception type; the other two codes must reach the caller
    // after a single attempt.
    const Case cases[] = {{EINTR, false, true}, {EINTR, true, true}, {EPERM, false, false}, {EDEADLK, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FailingMutex m;
        m.failures = 2;
        m.code = c.code;
        m.boostError = c.boostError;
        if (c.locks) {
            vrl::detail::lockRetryingOnEintr(m);
            EXPECT_TRUE(m.held);
            EXPECT_EQ(m.attempts, 3);
        } else {
            EXPECT_ANY_THROW(vrl::detail::lockRetryingOnEintr(m));
            EXPECT_FALSE(m.held);
            EXPECT_EQ(m.attempts, 1);
        }
    }
}

}  // namespace
