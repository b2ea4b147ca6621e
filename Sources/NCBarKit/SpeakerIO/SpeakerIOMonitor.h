/*
 * A Qt object that turns audio property changes into a three-value state. An owner calls start
 * once, then follows the state through the signal or the callback, and may call refresh to look
 * again at once. The device ID and both listeners are kept so that stop can remove what was
 * registered.
 */
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "AudioHAL/DispatchQueue.h"
#include "AudioHAL/PropertyAddress.h"
#include "AudioHAL/PropertyListener.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/SpeakerIO/SpeakerIOState.h"
#include "NCBarKit/SpeakerIO/SpeakerIOTransitionJournal.h"

namespace wexlo {

// Watches whether any process runs IO on "Wexlo Speaker", following the device through removal
// and re-creation. Main thread only; listeners are delivered on `mainQueue`.
class SpeakerIOMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)

public:
    explicit SpeakerIOMonitor(std::shared_ptr<hal::DispatchQueue> mainQueue,
                              DiagnosticLog log = speakerIODiagnosticLog(), QObject* parent = nullptr);
    ~SpeakerIOMonitor() override;

    void start();
    void stop();
    void refresh();

    SpeakerIOState state() const { return state_; }
    // Follows the enum's order: unavailable is 0, stopped 1, running 2.
    int stateValue() const { return static_cast<int>(state_); }
    std::optional<hal::ObjectID> deviceID() const { return deviceID_; }

    // Called after stateChanged with the new state; may be left empty.
    std::function<void(SpeakerIOState)> onStateChange;

signals:
    void stateChanged();

private:
    void removeRunningListener();
    void publish();

    SpeakerIOState state_ = SpeakerIOState::unavailable;
    SpeakerIOTransitionJournal journal_;
    std::optional<hal::ObjectID> deviceID_;
    // Registered on deviceID_, so the two change together; empty when no device is found or
    // registration failed.
    hal::PropertyListener runningListener_;
    hal::PropertyListener deviceListListener_;
    bool started_ = false;
    const std::shared_ptr<hal::DispatchQueue> mainQueue_;
    const DiagnosticLog log_;
};

}  // namespace wexlo
