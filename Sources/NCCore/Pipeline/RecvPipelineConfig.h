#pragma once

#include <string>

#include "NCCore/Pipeline/PipelineSettings.h"

namespace wexlo {

struct RecvPipelineConfig : PipelineSettings {
    std::string output;  // the physical playback device, by UID or name
};

}  // namespace wexlo
