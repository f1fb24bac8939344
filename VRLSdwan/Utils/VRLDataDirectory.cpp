/*
 * Keeps the directory text behind one lock; the getter copies it out while holding that lock, so a
 * reader sees the old or the new text, not a mixture.
 */
#include "VRLSdwan/Utils/VRLDataDirectory.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace {

struct DirSlot {
    Mutex mutex;
    std::string text VRL_GUARDED_BY(mutex);
};

DirSlot& dirSlot() {
    static DirSlot* slot = new DirSlot();  // never destroyed: read during exit
    return *slot;
}

}  // namespace

void DataDirectory::set(const std::string& dir) {
    DirSlot& slot = dirSlot();
    LockGuard lk(slot.mutex);
    slot.text = dir;
}

std::string DataDirectory::get() {
    DirSlot& slot = dirSlot();
    LockGuard lk(slot.mutex);
    return slot.text;
}

}  // namespace vrl
