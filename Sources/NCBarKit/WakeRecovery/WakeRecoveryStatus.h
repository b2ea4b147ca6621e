#pragma once

namespace wexlo {

// The result of a manual fix.
enum class WakeRecoveryStatus { idle, fixed, fixFailed, fixing };

}  // namespace wexlo
