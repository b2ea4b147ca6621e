#pragma once
// What a C handle from df_create holds; for the library's own code and its tests.

#include <memory>
#include <optional>

#include "korvel/DfProcessor.h"
#include "korvel/LogChannel.h"

struct DFState {
    std::unique_ptr<korvel::DfProcessor> processor;
    // Present when the handle was created with a log level.
    std::optional<korvel::log::LogReceiver> log_receiver;
};
