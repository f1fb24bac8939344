#pragma once
// Sends the recorder's conversion and merge reports (a finished or failed
// conversion of a recording into another container) to the service as
// events of the kit's logged-in account, over the kit's REST connection.
// Installed for the process while this object lives; a later kit's
// installation stays when this one goes.

#include <memory>

class LiveRoomPort;

class KitConversionReports {
public:
    // `service`: the kit's REST connection and account, read per report.
    explicit KitConversionReports(std::shared_ptr<LiveRoomPort> service);
    ~KitConversionReports();
    KitConversionReports(const KitConversionReports&) = delete;
    KitConversionReports& operator=(const KitConversionReports&) = delete;
};
