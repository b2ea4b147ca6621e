#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QVariantList>

#include "NCBarKit/Routes/DevicePickerSelection.h"
#include "NCCore/Devices/SystemDefaultWatching.h"

namespace wexlo {

class RouteController;

// A route's device picker as rows: the system-default row when the route can follow, one row
// per listed device, and the chosen device while it is absent. Choosing a row selects it on the
// route. Main thread only.
class RoutePickerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)

public:
    // `route` is also the QObject whose change signals `notifier` sends.
    RoutePickerModel(RouteController& route, QObject& notifier, QObject* parent = nullptr);
    ~RoutePickerModel() override;

    // Each row: label, uid (empty for the system default), systemDefault.
    QVariantList rows() const { return rows_; }
    // -1 when nothing is chosen.
    int currentIndex() const { return currentIndex_; }

    Q_INVOKABLE void choose(int index);

    // While on (the popup is open) the system-default row follows the system default itself, not
    // only the route's changes.
    void setWatchingSystemDefault(bool on);

signals:
    void changed();

private slots:
    void update();

private:
    RouteController& route_;
    std::unique_ptr<SystemDefaultWatching> defaultWatch_;
    std::vector<DevicePickerSelection> tags_;
    QVariantList rows_;
    int currentIndex_ = -1;
};

}  // namespace wexlo
