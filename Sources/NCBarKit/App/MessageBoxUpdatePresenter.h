#pragma once

#include "NCBarKit/Updater/UpdatePresenter.h"

namespace wexlo {

// The updater's messages as a small dialog that does not block the event loop.
class MessageBoxUpdatePresenter final : public UpdatePresenter {
public:
    void show(Kind kind, const std::string& message) override;
};

}  // namespace wexlo
