#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>

#include "NCBarKit/Views/LevelHistory.h"

namespace wexlo {

class RouteController;

// Feeds a route's meters in the popup: polls the running pipeline's frame levels about 15 times
// a second while `active` (the popup is shown and the route runs) and does nothing otherwise.
// All active readers poll on one shared tick, so the routes' changes reach the screen in one
// frame instead of two. Main thread only.
class RouteLevelReader : public QObject {
    Q_OBJECT
    // A SendController or RecvController.
    Q_PROPERTY(QObject* route READ route WRITE setRoute NOTIFY routeChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // dBFS in steps of barStepDb, the bars' segments; LevelHistory::floorDb for silence or no data.
    // The levels rise at once and fall back over releaseSeconds; the peaks are held as they are.
    // One signal each: a reading re-evaluates only the bindings of the values that moved.
    Q_PROPERTY(double beforeDb READ beforeDb NOTIFY beforeDbChanged)
    Q_PROPERTY(double afterDb READ afterDb NOTIFY afterDbChanged)
    Q_PROPERTY(double beforePeakDb READ beforePeakDb NOTIFY beforePeakDbChanged)
    Q_PROPERTY(double afterPeakDb READ afterPeakDb NOTIFY afterPeakDbChanged)
    // The levels as numbers beside the bars, in whole decibels, and "Noise removed": taken at
    // most every readoutEveryPolls polls, on a poll whose bars move anyway, or after
    // readoutLatestPolls when they rest. Digits changing 15 times a second cannot be read, and a
    // text that changes alone costs a frame of its own.
    Q_PROPERTY(double beforeReadoutDb READ beforeReadoutDb NOTIFY beforeReadoutDbChanged)
    Q_PROPERTY(double afterReadoutDb READ afterReadoutDb NOTIFY afterReadoutDbChanged)
    Q_PROPERTY(bool noiseRemovedKnown READ noiseRemovedKnown NOTIFY noiseRemovedChanged)
    Q_PROPERTY(double noiseRemovedDb READ noiseRemovedDb NOTIFY noiseRemovedChanged)
    Q_PROPERTY(double floorDb READ floorDb CONSTANT)
    // False when WEXLO_NO_LEVEL_METERS is set: the popup then has no meters, for measuring what
    // they cost.
    Q_PROPERTY(bool available READ available CONSTANT)

public:
    static constexpr int pollIntervalMs = 66;
    static constexpr int readoutEveryPolls = 5;    // about 3 times a second
    static constexpr int readoutLatestPolls = 15;  // about once a second
    static constexpr double releaseSeconds = 0.3;
    // 20 segments over the 60 dB of a bar, as on a hardware meter: with whole decibels most readings
    // of speech moved a bar and drew a frame, and with 2 dB still half of them.
    static constexpr double barStepDb = 3.0;

    explicit RouteLevelReader(QObject* parent = nullptr);
    ~RouteLevelReader() override;

    QObject* route() const { return routeObject_; }
    void setRoute(QObject* route);
    bool active() const { return active_; }
    void setActive(bool active);

    double beforeDb() const { return shown_.beforeDb; }
    double afterDb() const { return shown_.afterDb; }
    double beforePeakDb() const { return shown_.beforePeakDb; }
    double afterPeakDb() const { return shown_.afterPeakDb; }
    double beforeReadoutDb() const { return beforeReadoutDb_; }
    double afterReadoutDb() const { return afterReadoutDb_; }
    bool noiseRemovedKnown() const { return shown_.noiseRemovedDb.has_value(); }
    double noiseRemovedDb() const { return shown_.noiseRemovedDb.value_or(0.0); }
    double floorDb() const { return LevelHistory::floorDb; }
    static bool available();

    // The latest reading at full resolution, without the bars' fall-back.
    const LevelHistory::Reading& reading() const { return reading_; }
    // One poll now, as the timer does.
    void poll();

signals:
    void routeChanged();
    void activeChanged();
    void beforeDbChanged();
    void afterDbChanged();
    void beforePeakDbChanged();
    void afterPeakDbChanged();
    void beforeReadoutDbChanged();
    void afterReadoutDbChanged();
    void noiseRemovedChanged();

private:
    void reset();
    void show(const LevelHistory::Reading& next);
    void takeReadouts();

    QPointer<QObject> routeObject_;
    RouteController* route_ = nullptr;
    bool active_ = false;
    QMetaObject::Connection tick_;
    std::shared_ptr<const LevelMeter> meter_;
    uint64_t cursor_ = 0;
    LevelHistory history_;
    LevelHistory::Reading reading_;
    // What the views show: each poll redraws the popup only when this changed.
    LevelHistory::Reading shown_;
    // The bars' levels before rounding, falling back from their last loud reading.
    double beforeBarDb_ = LevelHistory::floorDb;
    double afterBarDb_ = LevelHistory::floorDb;
    double beforeReadoutDb_ = LevelHistory::floorDb;
    double afterReadoutDb_ = LevelHistory::floorDb;
    // Polls since the readouts were taken; the first poll after a reset takes them.
    int pollsSinceReadout_ = readoutLatestPolls;
};

}  // namespace wexlo
