#include "OXKit/ScreenRecorder/screen/WindowListSource.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
vrl::Mutex g_source_mutex;

// The process-wide source is never destroyed: the exit handlers would close
// its display connection from the main thread after the capture threads
// that used it are gone, at a point where nothing can be listed any more.
std::shared_ptr<WindowListSource>& SourceSlot() VRL_REQUIRES(g_source_mutex) {
    static auto* const slot = new std::shared_ptr<WindowListSource>();
    return *slot;
}
}  // namespace

std::shared_ptr<WindowListSource> WindowListSource::Get() {
    vrl::LockGuard lock(g_source_mutex);
    std::shared_ptr<WindowListSource>& source = SourceSlot();
    if (!source) source = CreateX11WindowListSource();
    return source;
}

void WindowListSource::Set(std::shared_ptr<WindowListSource> source) {
    vrl::LockGuard lock(g_source_mutex);
    SourceSlot() = std::move(source);
}
