#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "NCBarKit/Measurement/RuntimePipelineSnapshot.h"

namespace wexlo {

// What one route's meters in the popup show, in dBFS; the figure only once it is shown.
struct RuntimeLevelMeterReading {
    bool active = false;
    double beforeDb = 0;
    double afterDb = 0;
    double beforePeakDb = 0;
    double afterPeakDb = 0;
    std::optional<double> noiseRemovedDb;
};

struct RuntimeMeasurementUI {
    bool popoverVisible = false;
    bool managementMenuVisible = false;
    uint64_t visibilityRevision = 0;
    // By route ("send", "recv"); empty until the popup has been built.
    std::map<std::string, RuntimeLevelMeterReading> levelMeters;
};

// What the application's capture function returns for one snapshot.
struct RuntimeMeasurementState {
    std::string mode;
    double processingDeadlineMs = 0;
    RuntimePipelineSnapshot send;
    RuntimePipelineSnapshot recv;
    RuntimeMeasurementUI ui;
};

}  // namespace wexlo
