#include "NCBarKit/App/ApplicationRelaunch.h"

#include <QCoreApplication>

namespace wexlo::ApplicationRelaunch {

namespace {
std::optional<std::filesystem::path>& slot() {
    static std::optional<std::filesystem::path> executable;
    return executable;
}
}  // namespace

void request(std::filesystem::path executable) {
    slot() = std::move(executable);
    QCoreApplication::quit();
}

std::optional<std::filesystem::path> requested() { return slot(); }

}  // namespace wexlo::ApplicationRelaunch
