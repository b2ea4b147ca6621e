#pragma once

#include <string>

namespace wexlo {

// The updater's own dialog.
class UpdatePresenter {
public:
    enum class Kind { information, error };

    virtual ~UpdatePresenter() = default;
    virtual void show(Kind kind, const std::string& message) = 0;
};

}  // namespace wexlo
