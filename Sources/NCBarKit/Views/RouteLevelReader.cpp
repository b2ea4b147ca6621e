#include "NCBarKit/Views/RouteLevelReader.h"

#include <cmath>
#include <optional>

#include <QTimer>

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

namespace {
// A value moves only by a full step, to a whole multiple of it: a redraw of the popup costs far
// more than the poll, so a change the meters cannot show, or a value wavering at a rounding edge,
// must not cause one.
double follow(double shown, double value, double step) {
    return std::fabs(value - shown) >= step ? step * std::round(value / step) : shown;
}

// The bars and peaks of r, by whole segments; the noise removed as shown.
LevelHistory::Reading followBars(const LevelHistory::Reading& shown, const LevelHistory::Reading& r) {
    constexpr double bar = RouteLevelReader::barStepDb;
    LevelHistory::Reading out = shown;
    out.beforeDb = follow(shown.beforeDb, r.beforeDb, bar);
    out.afterDb = follow(shown.afterDb, r.afterDb, bar);
    out.beforePeakDb = follow(shown.beforePeakDb, r.beforePeakDb, bar);
    out.afterPeakDb = follow(shown.afterPeakDb, r.afterPeakDb, bar);
    return out;
}

bool barsMove(const LevelHistory::Reading& a, const LevelHistory::Reading& b) {
    return a.beforeDb != b.beforeDb || a.afterDb != b.afterDb || a.beforePeakDb != b.beforePeakDb ||
           a.afterPeakDb != b.afterPeakDb;
}

std::optional<double> followNoiseRemoved(const std::optional<double>& shown, const std::optional<double>& r) {
    if (!r) return std::nullopt;
    return shown ? follow(*shown, *r, 1.0) : std::round(*r);
}

// A bar rises to a louder reading at once and falls back to a quieter one with a time constant
// of RouteLevelReader::releaseSeconds, in energy: the usual meter ballistics. A bar that jumped
// down and up with every 66 ms of noise would be harder to read, and would ask for a frame on
// almost every poll.
double release(double& barDb, double levelDb) {
    static const double keep = std::exp(-RouteLevelReader::pollIntervalMs / 1000.0 / RouteLevelReader::releaseSeconds);
    if (levelDb >= barDb) {
        barDb = levelDb;
    } else {
        const double target = std::pow(10.0, levelDb / 10.0);
        barDb = 10.0 * std::log10(target + (std::pow(10.0, barDb / 10.0) - target) * keep);
    }
    return barDb;
}

// The one tick of all active readers; it runs while any of them listens.
// A bar's level in whole decibels; the floor stays the floor.
double barLevel(double db) { return db <= LevelHistory::floorDb ? LevelHistory::floorDb : std::round(db); }

class PollClock : public QObject {
public:
    static PollClock& shared() {
        // Never destroyed: readers may still leave it while the application shuts down.
        static PollClock* clock = new PollClock;
        return *clock;
    }

    QMetaObject::Connection listen(RouteLevelReader* reader) {
        if (listeners_++ == 0) timer_.start();
        return connect(&timer_, &QTimer::timeout, reader, &RouteLevelReader::poll);
    }

    void leave(QMetaObject::Connection& connection) {
        if (!disconnect(connection)) return;
        if (--listeners_ == 0) timer_.stop();
    }

private:
    PollClock() { timer_.setInterval(RouteLevelReader::pollIntervalMs); }

    QTimer timer_;
    int listeners_ = 0;
};

}  // namespace

RouteLevelReader::RouteLevelReader(QObject* parent) : QObject(parent) {}

RouteLevelReader::~RouteLevelReader() { PollClock::shared().leave(tick_); }

void RouteLevelReader::setRoute(QObject* route) {
    if (route == routeObject_) return;
    routeObject_ = route;
    route_ = dynamic_cast<RouteController*>(route);
    reset();
    emit routeChanged();
}

bool RouteLevelReader::available() {
    static const bool on = !qEnvironmentVariableIsSet("WEXLO_NO_LEVEL_METERS");
    return on;
}

void RouteLevelReader::setActive(bool active) {
    active = active && available();
    if (active == active_) return;
    active_ = active;
    if (active) {
        tick_ = PollClock::shared().listen(this);
        poll();
    } else {
        PollClock::shared().leave(tick_);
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
    beforeBarDb_ = afterBarDb_ = LevelHistory::floorDb;
    show(reading_);
    takeReadouts();
    pollsSinceReadout_ = readoutLatestPolls;
}

void RouteLevelReader::show(const LevelHistory::Reading& next) {
    const LevelHistory::Reading was = shown_;
    shown_ = next;
    if (next.beforeDb != was.beforeDb) emit beforeDbChanged();
    if (next.afterDb != was.afterDb) emit afterDbChanged();
    if (next.beforePeakDb != was.beforePeakDb) emit beforePeakDbChanged();
    if (next.afterPeakDb != was.afterPeakDb) emit afterPeakDbChanged();
    if (next.noiseRemovedDb != was.noiseRemovedDb) emit noiseRemovedChanged();
}

void RouteLevelReader::takeReadouts() {
    // Whole decibels of the bars' own levels, finer than their segments.
    const double before = barLevel(beforeBarDb_);
    const double after = barLevel(afterBarDb_);
    if (before != beforeReadoutDb_) {
        beforeReadoutDb_ = before;
        emit beforeReadoutDbChanged();
    }
    if (after != afterReadoutDb_) {
        afterReadoutDb_ = after;
        emit afterReadoutDbChanged();
    }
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
    LevelHistory::Reading bars = reading_;
    bars.beforeDb = release(beforeBarDb_, reading_.beforeDb);
    bars.afterDb = release(afterBarDb_, reading_.afterDb);
    LevelHistory::Reading next = followBars(shown_, bars);
    ++pollsSinceReadout_;
    // A figure that comes or goes is not held back; a changed one rides on a frame that is drawn
    // anyway.
    const bool figureAppears = reading_.noiseRemovedDb.has_value() != shown_.noiseRemovedDb.has_value();
    const bool readout = figureAppears || pollsSinceReadout_ >= readoutLatestPolls ||
                         (pollsSinceReadout_ >= readoutEveryPolls && barsMove(next, shown_));
    if (readout) next.noiseRemovedDb = followNoiseRemoved(shown_.noiseRemovedDb, reading_.noiseRemovedDb);
    show(next);
    if (!readout) return;
    pollsSinceReadout_ = 0;
    takeReadouts();
}

}  // namespace wexlo
