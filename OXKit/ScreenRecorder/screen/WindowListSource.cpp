#include "OXKit/ScreenRecorder/screen/WindowListSource.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
vrl::Mutex g_source_mutex;
std::shared_ptr<WindowListSource> g_source VRL_GUARDED_BY(g_source_mutex);
}  // namespace

std::shared_ptr<WindowListSource> WindowListSource::Get() {
    vrl::LockGuard lock(g_source_mutex);
    if (!g_source) g_source = CreateX11WindowListSource();
    return g_source;
}

void WindowListSource::Set(std::shared_ptr<WindowListSource> source) {
    vrl::LockGuard lock(g_source_mutex);
    g_source = std::move(source);
}
