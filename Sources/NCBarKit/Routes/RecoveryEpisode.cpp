#include "NCBarKit/Routes/RecoveryEpisode.h"

namespace wexlo {

std::string_view phaseName(RecoveryEpisode::Phase phase) {
    switch (phase) {
        case RecoveryEpisode::Phase::waiting:
            return "waiting";
        case RecoveryEpisode::Phase::backingOff:
            return "backingOff";
        case RecoveryEpisode::Phase::settling:
            return "settling";
        case RecoveryEpisode::Phase::suspended:
            return "suspended";
    }
    return {};
}

}  // namespace wexlo
