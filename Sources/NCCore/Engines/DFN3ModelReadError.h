#pragma once

#include <stdexcept>
#include <string>

namespace wexlo {

// A model archive the adapter could not read; always surfaces as DFN3InitError::invalidModel.
class DFN3ModelReadError : public std::runtime_error {
public:
    explicit DFN3ModelReadError(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
    std::string reason;
};

}  // namespace wexlo
