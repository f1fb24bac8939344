#pragma once
// The newest change to one of the application's own top-level windows
// (shown, hidden, moved, resized, closed, a dialog opening or closing over
// it), and a set of observers that ProcessEvent passes events to. One
// instance per process; capture sessions start it when window exclusion is
// switched and register their excluder.

#include <memory>
#include <map>

#include "OXKit/ScreenRecorder/screen/EventMonitor.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class WindowsMonitor : public EventMonitor {
public:
    // Notification types, numbered as the kit's callers know them.
    enum EventType : uint32_t {
        kDidDeminiaturize = 1,
        kDidEndSheet = 2,
        kDidExpose = 3,
        kDidMiniaturize = 4,
        kDidMove = 5,
        kDidResize = 6,
        kDidChangeOcclusionState = 7,
        kWillClose = 9,
        kWillMiniaturize = 10,
        kWillMove = 11,
        kWillBeginSheet = 12,
    };
    // A dialog's begin and end are dated this far ahead, so exclusion keeps
    // recomposing while the dialog animates.
    static constexpr uint64_t kSheetLeadMs = 200;

    class Observer {
    public:
        virtual void OnEvent(int type, long window) = 0;
        virtual ~Observer() = default;
    };
    static std::shared_ptr<WindowsMonitor> Get();
    static void SetForTesting(std::shared_ptr<WindowsMonitor> monitor);

    // Empty or expired pointers are ignored; an observer is held once.
    void AddObserver(const std::weak_ptr<Observer>& observer);
    void RemoveObserver(const std::weak_ptr<Observer>& observer);
    size_t ObserverCountForTesting();
    // Tells every live observer (in set order, under the monitor's lock, so
    // an observer must not add or remove observers from OnEvent), then
    // records the event.
    void ProcessEvent(int type, long window);

protected:
    WindowsMonitor() = default;
    // Serialises start, stop and the observer set.
    vrl::Mutex mutex_;

private:
    // Keyed by the observer's address when it was added. An observer that
    // died without removing itself is dropped when met, so it can neither
    // hide a live one nor block a new object at the same address.
    std::map<const Observer*, std::weak_ptr<Observer>> observers_ VRL_GUARDED_BY(mutex_);
    void PruneLocked() VRL_REQUIRES(mutex_);
};

// The X11 monitor; defined by the Linux layer.
std::shared_ptr<WindowsMonitor> CreateX11WindowsMonitor();
