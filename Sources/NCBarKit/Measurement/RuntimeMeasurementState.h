#pragma once

#include <cstdint>
#include <string>

#include "NCBarKit/Measurement/RuntimePipelineSnapshot.h"

namespace wexlo {

struct RuntimeMeasurementUI {
    bool popoverVisible = false;
    bool managementMenuVisible = false;
    uint64_t visibilityRevision = 0;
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
