#include "NCBarKit/Views/RouteLevelReader.h"

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

RouteLevelReader::RouteLevelReader(QObject* parent) : QObject(parent) {
    timer_.setInterval(pollIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &RouteLevelReader::poll);
}

void RouteLevelReader::setRoute(QObject* route) {
    if (route == routeObject_) return;
    routeObject_ = route;
    route_ = dynamic_cast<RouteController*>(route);
    reset();
    emit routeChanged();
}

void RouteLevelReader::setActive(bool active) {
    if (active == timer_.isActive()) return;
    if (active) {
        timer_.start();
        poll();
    } else {
        timer_.stop();
        // What the meters showed is stale by the next opening.
        reset();
    }
    emit activeChanged();
}

void RouteLevelReader::reset() {
    meter_.reset();
    cursor_ = 0;
    history_.clear();
    reading_ = {};
    emit readingChanged();
}

void RouteLevelReader::poll() {
    std::shared_ptr<const LevelMeter> meter = (route_ && routeObject_) ? route_->levels() : nullptr;
    if (meter != meter_) {
        // A rebuilt pipeline: its frames start a new history.
        history_.clear();
        meter_ = std::move(meter);
        cursor_ = meter_ ? meter_->framesRecorded() : 0;
    }
    if (meter_) {
        cursor_ = meter_->readSince(cursor_, [this](const FrameLevelRecord& frame) { history_.add(frame); });
    }
    reading_ = history_.takeReading();
    emit readingChanged();
}

}  // namespace wexlo
