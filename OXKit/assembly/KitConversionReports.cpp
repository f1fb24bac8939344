/*
 * Turns each report from RecorderManagerUtility into one postPushException call under the
 * service's active account. The constructor registers the reporter with this object as its owner
 * key, and the destructor clears it by the same key. Reports are neither queued nor sent again
 * here: without an HTTP API a report is logged as an error and dropped.
 */
#include "OXKit/assembly/KitConversionReports.h"

#include <string>
#include <utility>

#include "OXKit/LiveBroadcast/LiveRoomPort.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// A conversion belongs to no live room: the event goes without room, address
// or error code.
constexpr int kNoErrorCode = 0;

void send(LiveRoomPort& service, const RecorderManagerUtility::Report& report) {
    const auto api = service.httpApi();
    if (!api) {
        VRL_LOGE("cannot get http or login");
        return;
    }
    // Copied because the answer may arrive after `report`, which is just a reference, has gone.
    const int64_t id = report.id;
    api->postPushException(
        service.activeAccount(),
        [id](std::shared_ptr<nlohmann::json>, int status, HttpResult, int error) {
            VRL_LOGI("id: %lld, status: %d, error: %d", static_cast<long long>(id), status, error);
        },
        report.id, std::string(), std::string(), report.eventType, kNoErrorCode, report.text);
}

}  // namespace

KitConversionReports::KitConversionReports(std::shared_ptr<LiveRoomPort> service) {
    // The function captures the service and not this object, so a report that runs while this
    // object is being destroyed touches none of its members.
    RecorderManagerUtility::setReporter(
        [service = std::move(service)](const RecorderManagerUtility::Report& report) {
            if (service) send(*service, report);
        },
        this);
}

KitConversionReports::~KitConversionReports() { RecorderManagerUtility::clearReporter(this); }
