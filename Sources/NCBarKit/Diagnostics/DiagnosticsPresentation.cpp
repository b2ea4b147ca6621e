#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"

namespace wexlo {

DiagnosticsPresentation::DiagnosticsPresentation(std::function<bool()> isAvailable,
                                                 std::function<void(bool)> onActiveChange, QObject* parent)
    : QObject(parent), isAvailable_(std::move(isAvailable)), onActiveChange_(std::move(onActiveChange)) {}

void DiagnosticsPresentation::setExpanded(bool expanded) {
    if (expanded == isExpanded_) return;
    isExpanded_ = expanded;
    emit isExpandedChanged();
}

void DiagnosticsPresentation::refreshAvailability() {
    bool activity = false;
    if (!isAvailable_()) {
        setExpanded(false);
    } else {
        activity = popoverVisible_ && isExpanded_;
    }
    if (activity == active_) return;
    active_ = activity;
    onActiveChange_(activity);
}

void DiagnosticsPresentation::toggleExpanded() {
    setExpanded(!isExpanded_);
    refreshAvailability();
}

}  // namespace wexlo
