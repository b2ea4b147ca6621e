#pragma once

#include <stdexcept>

namespace wexlo {

// A failed step of an update check; `what()` is the sentence shown in the updater's dialog.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace wexlo
