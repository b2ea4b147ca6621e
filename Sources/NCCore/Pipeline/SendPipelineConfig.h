#pragma once

#include <optional>
#include <string>

#include "NCCore/Pipeline/PipelineSettings.h"

namespace wexlo {

struct SendPipelineConfig : PipelineSettings {
    std::string input;                  // capture device, by UID or name
    std::optional<std::string> output;  // absent: "Wexlo App IO"
};

}  // namespace wexlo
