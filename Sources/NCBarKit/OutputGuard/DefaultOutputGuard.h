#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioHAL/DispatchQueue.h"
#include "AudioHAL/PropertyListener.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuardPolicy.h"

namespace wexlo {

// Keeps the system default output off the virtual devices: a virtual default is set back to a
// physical output at once. Main thread only; the listener is delivered on `mainQueue`.
class DefaultOutputGuard : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)

public:
    DefaultOutputGuard(std::function<std::optional<std::string>()> preferredFallbackUID,
                       std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent = nullptr);
    ~DefaultOutputGuard() override;

    void start();
    void stop();
    bool isRunning() const { return isRunning_; }
    const std::optional<std::string>& status() const { return status_; }
    QString statusText() const { return status_ ? QString::fromStdString(*status_) : QString(); }
    const DefaultOutputGuardPolicy& policy() const { return policy_; }

    // Called after each successful write-back, once the system reports the new default.
    std::function<void()> onWriteback;

    // Throws DeviceError.
    static AudioDeviceInfo currentDefaultOutput();
    static void setDefaultOutput(const std::string& uid);

signals:
    void statusChanged();

private:
    void checkCurrentDefaultOutput();
    void setStatus(std::optional<std::string> status);

    std::optional<std::string> status_;
    bool isRunning_ = false;
    // The device the last write-back chose, until the notification of that write has been seen.
    std::optional<std::string> pendingWritebackUID_;
    bool writebackUnconfirmed_ = false;  // written, not yet read back
    DefaultOutputGuardPolicy policy_;
    const std::function<std::optional<std::string>()> preferredFallbackUID_;
    hal::PropertyListener listener_;
    const std::shared_ptr<hal::DispatchQueue> mainQueue_;
};

}  // namespace wexlo
