#pragma once

#include <QObject>
#include <QTimer>

#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/MainThread/TaskTimeline.h"

namespace wexlo {

// The production scheduler: one precise Qt timer on the main thread, always armed for the
// earliest task. Create and use it on the thread that runs the Qt event loop.
class QtScheduler final : public QObject, public Scheduler {
    Q_OBJECT
public:
    explicit QtScheduler(QObject* parent = nullptr);

    TimePoint now() const override;
    [[nodiscard]] ScheduledTask after(Duration delay, std::function<void()> work) override;
    [[nodiscard]] ScheduledTask every(Duration interval, std::function<void()> work) override;

private:
    void fire();
    void rearm();

    TaskTimeline timeline_;
    QTimer timer_;
    bool firing_ = false;
};

}  // namespace wexlo
