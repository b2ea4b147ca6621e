#pragma once

#include <QObject>

#include <memory>

#include "NCBarKit/LoginItem/LoginItemManaging.h"

namespace wexlo {

// Starts the application at login. Main thread only. XDG autostart has no approval step, so
// `needsApproval` stays false.
class LaunchAtLoginController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
    Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY changed)
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)

public:
    // Available when running from an installed prefix; the entry starts this executable.
    explicit LaunchAtLoginController(QObject* parent = nullptr);
    LaunchAtLoginController(bool isAvailable, std::shared_ptr<LoginItemManaging> service, QObject* parent = nullptr);

    bool isEnabled() const { return isEnabled_; }
    bool needsApproval() const { return needsApproval_; }
    bool isAvailable() const { return isAvailable_; }

public slots:
    void refresh();
    void setEnabled(bool enabled);
    void toggle() { setEnabled(!isEnabled_); }

signals:
    void changed();

private:
    bool isEnabled_ = false;
    bool needsApproval_ = false;
    const bool isAvailable_;
    const std::shared_ptr<LoginItemManaging> service_;
};

}  // namespace wexlo
