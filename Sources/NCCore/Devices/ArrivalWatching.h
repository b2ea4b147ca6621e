#pragma once

namespace wexlo {

// What a route controller needs of a watch for a device it wants back. Start and stop are
// synchronous; after stop returns the arrival callback is not called again. Destruction stops.
class ArrivalWatching {
public:
    virtual ~ArrivalWatching() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace wexlo
