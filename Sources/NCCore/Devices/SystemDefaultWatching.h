#pragma once

namespace wexlo {

// What a route controller needs of a watch on the system default device. Start and stop are
// synchronous; after stop returns the change callback is not called again. Destruction stops.
class SystemDefaultWatching {
public:
    virtual ~SystemDefaultWatching() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace wexlo
