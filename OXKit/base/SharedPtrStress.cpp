/*
 * Stresses shared_ptr by comparing hashes of copied values with hashes taken beforehand. In the
 * first phase readers copy a pointer that no thread replaces. In the later phases writers and
 * readers keep publishing random records into a pair of slots, and each reader loads the pair and
 * checks the value against the record's stored hash; the slot type given as template argument
 * decides between atomic operations and a lock. Records are filled in before those threads start
 * and only read afterwards. Hash and lookup mismatches are printed and the run goes on, so the
 * result has to be read from the output.
 */
#include "OXKit/base/SharedPtrStress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

using StrMap = std::unordered_map<std::string, std::string>;

constexpr int kEntries = 100;  // entries of the first map
constexpr int kRecords = 100;  // records the writers choose from
constexpr int kReaders = 100;
constexpr int kWriters = 10;
constexpr int kRounds = 100;        // passes of each reader
constexpr size_t kMinEntries = 10;  // a smaller test map is a fault of the routine itself
constexpr auto kReaderStartPause = std::chrono::milliseconds(10);
constexpr int kHashMultiplier = 33;
constexpr int kHashRange = 65535;
// Phase one holds at most 1 + 100 * 2 = 201 references to its map: the caller's, and two in each
// reader (mine and copy).
constexpr long kMaxSaneUseCount = 1000;  // a larger use count reads as a corrupted pointer
constexpr char kFirstTag = '!';          // record k appends the character kFirstTag + k
const char* const kNotFoundSuffix = "NOTFINDSTR";
const char* const kAlreadyCorrupted = "ALREAY_CORRUPTED";

// h = 33 * h + c over the characters, brought back into range whenever it
// leaves -65535..65535.
int textHash(const std::string& s) {
    int h = 0;
    for (const char c : s) {
        h = kHashMultiplier * h + c;
        // For "k10" h goes 107, 33 * 107 + 49 = 3580, then 33 * 3580 + 48 = 118188, which is
        // reduced to 52653. Reducing at every step keeps the next product far below the int limit.
        // The remainder keeps the sign of h, so a hash can be negative where char is signed.
        if (h > kHashRange || h < -kHashRange) h %= kHashRange;
    }
    return h;
}

void mapSums(const StrMap& m, int& hashk, int& hashv) {
    hashk = 0;
    hashv = 0;
    for (const auto& kv : m) {
        // Reduced after each entry, so the sum stays within 65534 either side of zero however many
        // entries the map has.
        hashk = (hashk + textHash(kv.first)) % kHashRange;
        hashv = (hashv + textHash(kv.second)) % kHashRange;
    }
}

void promptAndWait(const char* text) {
    std::printf("%s\n", text);
    // Standard output may be buffered, and the prompt has to show before the read blocks.
    std::fflush(stdout);
    std::getchar();
}

// Threads of one phase, joined when the group goes (after raising `stop`,
// when given), so a phase that fails half-way leaves no thread behind.
class ThreadGroup {
public:
    explicit ThreadGroup(std::atomic<bool>* stop = nullptr) : stop_(stop) {}
    ~ThreadGroup() { joinAll(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Turns a failed thread start into the same error code with a fixed message. Threads started
    // earlier stay in the vector and are joined when the exception unwinds the group.
    void start(std::function<void()> body) {
        try {
            threads_.emplace_back(std::move(body));
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "thread constructor failed");
        }
    }
    void joinAll() {
        // Raised before the first join: the writers loop until they see it, so joining first would
        // wait forever.
        if (stop_ != nullptr) stop_->store(true);
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        // Emptied so that the destructor finds nothing to join after an explicit call.
        threads_.clear();
    }

private:
    std::atomic<bool>* stop_;
    std::vector<std::thread> threads_;
};

// ---- the map of texts --------------------------------------------------------

struct testmapkvs {
    int index = 0;
    int hashk = 0;
    int hashv = 0;
    std::shared_ptr<StrMap> map;
};

// The key at position max(size / 2, 1) - 1 of the map's iteration order.
std::string shouldFindKey(const std::shared_ptr<StrMap>& p) {
    const StrMap& m = *p;
    // 100 entries give 50 - 1 = 49, the fiftieth key; one entry gives 0. An empty map also gives
    // 0, but the loop then finds nothing and control falls to the report below.
    const int half = static_cast<int>(std::max<size_t>(m.size() / 2, 1)) - 1;
    int i = 0;
    for (const auto& kv : m) {
        if (i == half) return kv.first;
        ++i;
    }
    std::printf("memory is already corrupted. shared_ptr address:%p, map address:%p. map size:%d, use count:%d\n",
                static_cast<const void*>(&p), static_cast<const void*>(p.get()), static_cast<int>(m.size()),
                static_cast<int>(p.use_count()));
    // An absurd use count yields a fixed text as the key, which the caller's lookup then reports
    // as not found; with a plausible count the routine throws instead.
    if (p.use_count() == 0 || p.use_count() > kMaxSaneUseCount) return kAlreadyCorrupted;
    std::printf("half:%d, i:%d\n", half, i);
    throw std::logic_error("the test map has no key at its middle");
}

// Lookups of the middle key and of a key the map cannot hold.
void checkKeys(const StrMap& m, const std::string& key, int thread, int round) {
    if (m.find(key) == m.end()) std::printf("in thread %d round %d, should find failed:%s\n", thread, round, key.c_str());
    const std::string missing = key + kNotFoundSuffix;
    if (m.find(missing) != m.end()) {
        std::printf("in thread %d round %d, should-not-find failed:%s\n", thread, round, missing.c_str());
    }
}

std::shared_ptr<StrMap> firstMap() {
    auto m = std::make_shared<StrMap>();
    for (int i = 0; i < kEntries; ++i) (*m)["k" + std::to_string(i)] = "v" + std::to_string(i);
    return m;
}

std::vector<std::shared_ptr<testmapkvs>> mapRecords(const StrMap& base) {
    if (base.size() < kMinEntries) {
        std::printf("Wrong testmap size:%ld\n", static_cast<long>(base.size()));
        throw std::runtime_error("the first test map is too small");
    }
    std::vector<std::shared_ptr<testmapkvs>> records;
    for (int k = 0; k < kRecords; ++k) {
        // Record 0 turns k0 into k0! and record 2 turns it into k0#; the 100 tags are distinct
        // characters, so no key occurs in the maps of two records.
        const char tag = static_cast<char>(kFirstTag + k);
        auto r = std::make_shared<testmapkvs>();
        r->index = k;
        r->map = std::make_shared<StrMap>();
        for (const auto& kv : base) (*r->map)[kv.first + tag] = kv.second + tag;
        if (r->map->size() < kMinEntries) {
            std::printf("Wrong testmap %d size:%ld\n", k, static_cast<long>(r->map->size()));
            throw std::runtime_error("a derived test map is too small");
        }
        mapSums(*r->map, r->hashk, r->hashv);
        records.push_back(std::move(r));
    }
    return records;
}

// The two slots of phase 2: each written and read with the atomic
// shared-pointer operations, so a reader may see a map of one record and
// the record of another.
struct AtomicMapSlots {
    std::shared_ptr<StrMap> map;
    std::shared_ptr<testmapkvs> record;

    // These are two separate stores: if a reader loads the map of record 3, record 7 is then
    // published, and the reader loads the record last, it holds map 3 with record 7. Every
    // concurrent access has to use the atomic functions, since a plain copy during a store would
    // be a data race.
    void publish(const std::shared_ptr<testmapkvs>& r) {
        std::atomic_store(&map, r->map);
        std::atomic_store(&record, r);
    }
    void load(std::shared_ptr<StrMap>& m, std::shared_ptr<testmapkvs>& r) {
        m = std::atomic_load(&map);
        r = std::atomic_load(&record);
    }
};

// The two slots of phase 3 under one lock; a writer publishes a fresh copy
// of the record's map, so the slots never share the map object.
struct LockedMapSlots {
    vrl::RecursiveMutex mutex;
    std::shared_ptr<StrMap> map VRL_GUARDED_BY(mutex);
    std::shared_ptr<testmapkvs> record VRL_GUARDED_BY(mutex);

    void publish(const std::shared_ptr<testmapkvs>& r) {
        // Copied before the lock is taken, so other threads do not wait for a hundred insertions.
        // Reading r->map needs no lock because no thread changes a record's map.
        auto fresh = std::make_shared<StrMap>(*r->map);
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
            // Both slots change in one locked block, so a load gets a map and a record from the
            // same publish.
            map = std::move(fresh);
            record = r;
        }
    }
    void load(std::shared_ptr<StrMap>& m, std::shared_ptr<testmapkvs>& r) {
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
            m = map;
            r = record;
        }
    }
};

const std::shared_ptr<testmapkvs>& anyRecord(const std::vector<std::shared_ptr<testmapkvs>>& records) {
    // Needs at least one record, as a remainder by zero is undefined.
    return records[vrl::Random::u32() % records.size()];
}

void mapPhaseOne(const std::shared_ptr<StrMap>& shared) {
    ThreadGroup readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.start([t, &shared] {
            std::this_thread::sleep_for(kReaderStartPause);
            // Plain copies are enough here: no thread replaces the pointer itself, and the use
            // count is changed atomically.
            const std::shared_ptr<StrMap> mine = shared;
            int hashk = 0, hashv = 0;
            mapSums(*mine, hashk, hashv);
            const std::string key = shouldFindKey(mine);
            for (int round = 0; round < kRounds; ++round) {
                const std::shared_ptr<StrMap> copy = shared;
                int k = 0, v = 0;
                mapSums(*copy, k, v);
                if (k != hashk) std::printf("in thread %d round %d, hashk wrong:%d,%d\n", t, round, hashk, k);
                if (v != hashv) std::printf("in thread %d round %d, hashv wrong:%d,%d\n", t, round, hashv, v);
                checkKeys(*copy, key, t, round);
            }
            std::printf("in thread %d, hashk:%d,hashv:%d\n", t, hashk, hashv);
        });
    }
    readers.joinAll();
}

// Phases 2 and 3: writers publish records until stopped while readers
// publish and verify.
template <typename Slots>
void mapPhaseWithWriters(const std::vector<std::shared_ptr<testmapkvs>>& records, bool locked) {
    Slots slots;
    // Filled before any thread starts, so that no load finds empty slots.
    slots.publish(records.front());
    std::atomic<bool> stop{false};
    // Declared after the slots and the flag, so on an exception the group is joined while they
    // still exist; the readers, declared later, are joined before it.
    ThreadGroup writers(&stop);
    for (int w = 0; w < kWriters; ++w) {
        writers.start([w, &slots, &records, &stop] {
            while (!stop.load()) {
                slots.publish(anyRecord(records));
                std::this_thread::yield();
            }
            std::printf("write thread %d finish\n", w);
        });
    }
    ThreadGroup readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.start([t, locked, &slots, &records] {
            bool sawMismatch = false;
            for (int round = 0; round < kRounds; ++round) {
                // Readers publish too, so up to 110 threads compete to replace the slots.
                slots.publish(anyRecord(records));
                std::shared_ptr<StrMap> m;
                std::shared_ptr<testmapkvs> r;
                slots.load(m, r);
                // Compares addresses. With the atomic slots, equal pointers mean that map and
                // record belong together. With the locked slots the map is a copy, so they differ
                // on every pass and the key lookup below takes the place of this test.
                if (m != r->map) {
                    if (!locked) {
                        std::printf("in thread %d round %d tmap diff. try again\n", t, round);
                        // Cancels the loop's increment: a mismatch in round 0 goes to -1 and back
                        // to 0. The number of repeats has no limit.
                        --round;  // the pass is repeated
                        continue;
                    }
                    const std::string first = shouldFindKey(r->map);
                    // Records share no key, so finding the middle key of the record's map shows
                    // that the copy was made from that record.
                    if (m->find(first) != m->end()) {
                        std::printf("find first key in diff tmap.\n");
                    } else {
                        std::printf("Cannot first key in same tmap. thread %d round %d\n", t, round);
                    }
                }
                int k = 0, v = 0;
                mapSums(*m, k, v);
                if (k != r->hashk || v != r->hashv) {
                    if (k != r->hashk) {
                        std::printf("in thread %d round %d, index:%d, hashk wrong:%d,%d\n", t, round, r->index,
                                    r->hashk, k);
                    }
                    if (v != r->hashv) {
                        std::printf("in thread %d round %d, index:%d, hashv wrong:%d,%d\n", t, round, r->index,
                                    r->hashv, v);
                    }
                    sawMismatch = true;
                } else if (sawMismatch) {
                    std::printf("in thread %d round %d, index:%d, hashk, haskv check pass\n", t, round, r->index);
                    sawMismatch = false;
                }
                checkKeys(*m, shouldFindKey(m), t, round);
            }
            std::printf("in thread %d finish\n", t);
        });
    }
    // Readers end by their own count while writers run until told, so this order keeps the writers
    // publishing for as long as a reader is checking.
    readers.joinAll();
    writers.joinAll();
}

// ---- the text ----------------------------------------------------------------

struct testtextkv {
    int index = 0;
    int hash = 0;
    std::shared_ptr<std::string> text;
};

// Uses the same separate stores and loads as AtomicMapSlots, so text and record can come from
// different publishes.
struct AtomicTextSlots {
    std::shared_ptr<std::string> text;
    std::shared_ptr<testtextkv> record;

    void publish(const std::shared_ptr<testtextkv>& r) {
        std::atomic_store(&text, r->text);
        std::atomic_store(&record, r);
    }
    void load(std::shared_ptr<std::string>& s, std::shared_ptr<testtextkv>& r) {
        s = std::atomic_load(&text);
        r = std::atomic_load(&record);
    }
};

// Stores the record's own text pointer, not a copy as LockedMapSlots does; a load therefore passes
// the pointer comparison in textPhaseWithWriters and needs no repeat.
struct LockedTextSlots {
    vrl::RecursiveMutex mutex;
    std::shared_ptr<std::string> text VRL_GUARDED_BY(mutex);
    std::shared_ptr<testtextkv> record VRL_GUARDED_BY(mutex);

    void publish(const std::shared_ptr<testtextkv>& r) {
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
            text = r->text;
            record = r;
        }
    }
    void load(std::shared_ptr<std::string>& s, std::shared_ptr<testtextkv>& r) {
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
            s = text;
            r = record;
        }
    }
};

std::shared_ptr<std::string> randomText() { return std::make_shared<std::string>(std::to_string(vrl::Random::u32())); }

void textPhaseOne() {
    const std::shared_ptr<std::string> shared = randomText();
    ThreadGroup readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.start([t, &shared] {
            std::this_thread::sleep_for(kReaderStartPause);
            const int hash = textHash(*std::shared_ptr<std::string>(shared));
            for (int round = 0; round < kRounds; ++round) {
                const std::shared_ptr<std::string> copy = shared;
                const int h = textHash(*copy);
                if (h != hash) std::printf("in thread %d round %d, hashk wrong:%d,%d\n", t, round, hash, h);
            }
            std::printf("in thread %d, hashk:%d\n", t, hash);
        });
    }
    readers.joinAll();
}

// Text counterpart of mapPhaseWithWriters, with the same start and join order. One pointer
// comparison serves both slot types, so there is no locked flag.
template <typename Slots>
void textPhaseWithWriters(const std::vector<std::shared_ptr<testtextkv>>& records) {
    auto pick = [&records]() -> const std::shared_ptr<testtextkv>& {
        return records[vrl::Random::u32() % records.size()];
    };
    Slots slots;
    slots.publish(records.front());
    std::atomic<bool> stop{false};
    ThreadGroup writers(&stop);
    for (int w = 0; w < kWriters; ++w) {
        writers.start([w, &slots, &stop, &pick] {
            while (!stop.load()) {
                slots.publish(pick());
                std::this_thread::yield();
            }
            std::printf("write thread %d finish\n", w);
        });
    }
    ThreadGroup readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.start([t, &slots, &pick] {
            bool sawMismatch = false;
            for (int round = 0; round < kRounds; ++round) {
                slots.publish(pick());
                std::shared_ptr<std::string> s;
                std::shared_ptr<testtextkv> r;
                slots.load(s, r);
                if (s != r->text) {  // a writer came between the two loads
                    // Repeats the round as in the map phase; only the atomic slots lead here.
                    --round;
                    continue;
                }
                const int h = textHash(*s);
                if (h != r->hash) {
                    std::printf("in thread %d round %d, index:%d, hashk wrong:%d,%d. str:%s\n", t, round, r->index,
                                r->hash, h, s->c_str());
                    sawMismatch = true;
                } else if (sawMismatch) {
                    std::printf("in thread %d round %d, index:%d, hashk, haskv check pass:%d. str:%s\n", t, round,
                                r->index, h, s->c_str());
                    sawMismatch = false;
                }
            }
            std::printf("in thread %d finish\n", t);
        });
    }
    readers.joinAll();
    writers.joinAll();
}

}  // namespace

// The first map stays alive through the whole routine, and the records are derived from it only
// after phase one has joined its readers.
void sharedptrtest() {
    const std::shared_ptr<StrMap> first = firstMap();
    mapPhaseOne(first);
    promptAndWait("first test finish. Press any key...");
    const auto records = mapRecords(*first);
    mapPhaseWithWriters<AtomicMapSlots>(records, false);
    promptAndWait("second test finish. Press any key...");
    mapPhaseWithWriters<LockedMapSlots>(records, true);
    promptAndWait("3rd test finish. Press any key...");
}

void sharedptr_strtest2() {
    textPhaseOne();
    promptAndWait("first test finish. Press any key...");
    std::vector<std::shared_ptr<testtextkv>> records;
    for (int k = 0; k < kRecords; ++k) {
        auto r = std::make_shared<testtextkv>();
        r->index = k;
        r->text = randomText();
        // Hashed before publication; this is the value that readers check their loaded text
        // against.
        r->hash = textHash(*r->text);
        records.push_back(std::move(r));
    }
    textPhaseWithWriters<AtomicTextSlots>(records);
    promptAndWait("second test finish. Press any key...");
    textPhaseWithWriters<LockedTextSlots>(records);
}
