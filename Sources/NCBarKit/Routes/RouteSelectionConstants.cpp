#include "NCBarKit/Routes/RouteSelectionConstants.h"

#include "NCBarKit/Routes/Selection.h"

namespace wexlo {

const RouteSelectionConstants& RouteSelectionConstants::send() {
    static const RouteSelectionConstants constants{
        &Selection::inputDevices,
        "send.inputUID",
        "send.inputHistory",
        "send.inputSelectionPolicy",
        "Yeti Nano",
        "The saved input-selection policy could not be read; staying on the fixed device. Pick a device or "
        "\"System Default\" to set it again.",
    };
    return constants;
}

const RouteSelectionConstants& RouteSelectionConstants::recv() {
    static const RouteSelectionConstants constants{
        &Selection::outputDevices,
        "recv.outputUID",
        "recv.outputHistory",
        "recv.outputSelectionPolicy",
        "External Headphones",
        "The saved output-selection policy could not be read; staying on the fixed device. Pick a device or "
        "\"System Default\" to set it again.",
    };
    return constants;
}

}  // namespace wexlo
