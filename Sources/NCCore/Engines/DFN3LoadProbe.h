#pragma once

#include <optional>
#include <string>

struct DFState;

namespace wexlo {

// Runs a second of generated voiced sound (harmonics of 150 Hz at -20 dBFS RMS) through a freshly
// created engine. A model whose weights are broken (a NaN epsilon, zeroed layers) loads without
// complaint and then turns every call into silence or NaN; this catches it before any audio is
// trusted to it. Returns why the model is refused, or nothing when it passed. Leaves the engine's
// state advanced: the caller resets it afterwards.
std::optional<std::string> dfn3LoadProbeFailure(DFState* engine);

}  // namespace wexlo
