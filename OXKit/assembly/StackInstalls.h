#pragma once
// What one assembled client stack (the kit object's, a screen share's) put
// into the ports and hooks of the modules it wires, one record per install,
// so that a check can tell every declared port from a forgotten one and the
// stack's teardown can clear exactly what it set.
//
// A record names the port as the module declares it ("Owner::slot"), says
// whether the slot still holds what was installed (a test double put over
// it reads as not ours) and clears it again. A process-wide slot (the audio
// back-end table, the forced frame formats, FFmpeg's log callback, ...) is
// shared by every stack that installs it: each install counts a holder, and
// only the last holder's teardown restores the slot. A port a stack leaves
// empty on purpose is recorded as left out, with the reason.
//
// Threads: any thread may record, read or clear; the records sit behind the
// stack's lock and the holder counts behind the process-wide registry's.
// The checks and clears run with no lock held, so they may take the locks
// of the parts they look at. Clear a stack only once nothing of it runs any
// more (after its call manager is destroyed).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"

class StackInstalls {
public:
    // Whether the slot still holds what the stack installed.
    using Ours = std::function<bool()>;
    // Clears the slot (a per-stack slot) or restores its state before the
    // first install (a process-wide one).
    using Undo = std::function<void()>;

    // One install as a check reads it.
    struct Installed {
        std::string stack;  // the stack's name ("kit", "share")
        const StackInstalls* owner = nullptr;
        std::string port;
        bool processWide = false;
        bool leftOut = false;
        std::string reason;  // why it is left out
        bool ours = false;   // read when the list was made
    };

    // `stack` names the kind of stack in the records ("kit", "share").
    explicit StackInstalls(std::string stack);
    // Clears what is still recorded.
    ~StackInstalls();
    StackInstalls(const StackInstalls&) = delete;
    StackInstalls& operator=(const StackInstalls&) = delete;

    const std::string& stack() const { return stack_; }
    // The object the stack is known by (its call manager), for the parts
    // made later for that call manager (a live push, a recorder).
    void setKey(const void* key);

    // Records in the live stack known by `key`; false (nothing recorded)
    // when there is none, as for a call manager no assembly built.
    static bool recordFor(const void* key, const std::string& port, Ours ours, Undo undo = nullptr);

    // Records an install into a slot of this stack. A second record of the
    // same port replaces the first without running its undo: the slot was
    // written over (a new live push replaces the previous one's ports).
    void record(const std::string& port, Ours ours, Undo undo = nullptr);
    // Installs into a process-wide slot (`install` runs on every call: each
    // stack installs the same value again) and counts this stack as one of
    // its holders. `restore` puts back the slot as it was before `install`:
    // the first holder's is kept, and the last holder's clear runs it. Once
    // per port and stack; a repeat only installs again.
    void recordProcessWide(const std::string& port, const std::function<void()>& install, Ours ours, Undo restore);
    // A port this stack leaves empty on purpose.
    void leaveOut(const std::string& port, std::string reason);

    // Runs the undo of every record, the latest first, and forgets them; a
    // process-wide slot is restored only when this stack was its last
    // holder. Safe to call twice.
    void clear();

    // Every record of every live stack, checked now.
    static std::vector<Installed> installedNowForTesting();
    // How many live stacks hold the process-wide `port`.
    static std::size_t processHolders(const std::string& port);

private:
    struct Entry {
        std::string port;
        bool processWide = false;
        bool leftOut = false;
        std::string reason;
        Ours ours;
        Undo undo;
    };
    void add(Entry entry);

    const std::string stack_;
    mutable vrl::Mutex mutex_;
    const void* key_ VRL_GUARDED_BY(mutex_) = nullptr;
    std::vector<Entry> entries_ VRL_GUARDED_BY(mutex_);
};
