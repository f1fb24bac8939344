/*
 * Keeps a ledger, per stack, of what was installed into which port, so that teardown can reverse
 * it. Entries go into the stack's own list under its lock, while a process-wide registry lists the
 * live stacks and counts the holders of each shared slot. Clearing, which destruction also does,
 * walks the list backwards: a stack's own entry runs its undo, and a process-wide one gives up its
 * hold, with the slot restored when the last holder goes.
 */
#include "OXKit/assembly/StackInstalls.h"

#include <algorithm>
#include <map>
#include <utility>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// The live stacks and the holders of each process-wide slot. Lock order:
// this registry's lock before a stack's own.
struct Registry {
    vrl::Mutex mutex;
    std::vector<StackInstalls*> stacks VRL_GUARDED_BY(mutex);
    // Per process-wide port: how many stacks hold it, and the restore of
    // the first of them (which saw the slot as it was before any install).
    struct Held {
        std::size_t count = 0;
        StackInstalls::Undo restore;
    };
    std::map<std::string, Held> holders VRL_GUARDED_BY(mutex);
};

Registry& registry() {
    // Never destroyed: a stack may be cleared while the process exits.
    static Registry* const r = new Registry;
    return *r;
}

}  // namespace

StackInstalls::StackInstalls(std::string stack) : stack_(std::move(stack)) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.stacks.push_back(this);
}

StackInstalls::~StackInstalls() {
    {
        // Leaving the registry first means recordFor can no longer find this stack while it is
        // being cleared. The block ends before clear(), which takes the registry lock itself.
        Registry& r = registry();
        vrl::LockGuard lk(r.mutex);
        r.stacks.erase(std::remove(r.stacks.begin(), r.stacks.end(), this), r.stacks.end());
    }
    clear();
}

void StackInstalls::setKey(const void* key) {
    vrl::LockGuard lk(mutex_);
    key_ = key;
}

bool StackInstalls::recordFor(const void* key, const std::string& port, Ours ours, Undo undo) {
    // A null key is refused up front, so it can never match a stack whose key is null.
    if (key == nullptr) return false;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    for (StackInstalls* s : r.stacks) {
        {
            // Held just for the key comparison, because record() below takes the same lock again
            // through add().
            vrl::LockGuard own(s->mutex_);
            if (s->key_ != key) continue;
        }
        s->record(port, std::move(ours), std::move(undo));
        return true;
    }
    return false;
}

void StackInstalls::add(Entry entry) {
    vrl::LockGuard lk(mutex_);
    for (auto& e : entries_) {
        if (e.port == entry.port) {
            // One entry per port: the newer one takes over the old one's place in the teardown
            // order, and the old undo is dropped without being run.
            e = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

void StackInstalls::record(const std::string& port, Ours ours, Undo undo) {
    Entry e;
    e.port = port;
    e.ours = std::move(ours);
    e.undo = std::move(undo);
    add(std::move(e));
}

void StackInstalls::recordProcessWide(const std::string& port, const std::function<void()>& install, Ours ours,
                                      Undo restore) {
    // Runs on every call, even when this stack already holds the port; the early return below
    // keeps a repeat from counting twice.
    install();
    {
        vrl::LockGuard lk(mutex_);
        for (const auto& e : entries_) {
            if (e.port == port) return;
        }
    }
    {
        Registry& r = registry();
        vrl::LockGuard lk(r.mutex);
        auto& held = r.holders[port];
        // With two stacks, the first raises the count from 0 to 1 and its restore is kept; the
        // second raises it to 2 and its restore is discarded.
        if (held.count++ == 0) held.restore = std::move(restore);
    }
    Entry e;
    e.port = port;
    e.processWide = true;
    e.ours = std::move(ours);
    add(std::move(e));
}

void StackInstalls::leaveOut(const std::string& port, std::string reason) {
    Entry e;
    e.port = port;
    e.leftOut = true;
    e.reason = std::move(reason);
    add(std::move(e));
}

void StackInstalls::clear() {
    std::vector<Entry> entries;
    {
        vrl::LockGuard lk(mutex_);
        // Taking the list out under the lock lets the undos run without it, and makes a second
        // clear() find nothing to do.
        entries.swap(entries_);
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->processWide) {
            if (it->undo) it->undo();
            continue;
        }
        Registry& r = registry();
        Undo restore;
        {
            vrl::LockGuard lk(r.mutex);
            const auto h = r.holders.find(it->port);
            // From a count of 2, the first stack to clear leaves 1 and the slot stays as it is;
            // the second reaches 0 and goes on to restore.
            if (h == r.holders.end() || --h->second.count > 0) continue;
            restore = std::move(h->second.restore);
            r.holders.erase(h);
        }
        VRL_LOGI("%s stack restores %s", stack_.c_str(), it->port.c_str());
        if (restore) restore();
    }
}

std::vector<StackInstalls::Installed> StackInstalls::installedNowForTesting() {
    std::vector<Installed> out;
    std::vector<Ours> checks;
    {
        Registry& r = registry();
        vrl::LockGuard lk(r.mutex);
        for (const StackInstalls* s : r.stacks) {
            vrl::LockGuard own(s->mutex_);
            for (const auto& e : s->entries_) {
                Installed i;
                i.stack = s->stack_;
                i.owner = s;
                i.port = e.port;
                i.processWide = e.processWide;
                i.leftOut = e.leftOut;
                i.reason = e.reason;
                out.push_back(std::move(i));
                // Pushed in step with `out`, so index i pairs each check with its entry; an empty
                // check, as leaveOut records, reports false.
                checks.push_back(e.ours);
            }
        }
    }
    // Outside the locks: a check may lock what it looks at.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].ours = checks[i] && checks[i]();
    return out;
}

std::size_t StackInstalls::processHolders(const std::string& port) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    const auto h = r.holders.find(port);
    return h == r.holders.end() ? 0 : h->second.count;
}
