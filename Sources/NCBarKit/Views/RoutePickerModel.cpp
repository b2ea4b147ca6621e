#include "NCBarKit/Views/RoutePickerModel.h"

#include <QMetaMethod>
#include <QPointer>
#include <QVariantMap>

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

RoutePickerModel::RoutePickerModel(RouteController& route, QObject& notifier, QObject* parent)
    : QObject(parent), route_(route) {
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("update()"));
    const QMetaObject* source = notifier.metaObject();
    // Any published change may move a row; re-reading is cheap.
    for (int i = source->methodOffset(); i < source->methodCount(); ++i) {
        const QMetaMethod method = source->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0) {
            connect(&notifier, method, this, slot);
        }
    }
    update();
}

RoutePickerModel::~RoutePickerModel() {
    if (defaultWatch_) defaultWatch_->stop();
}

void RoutePickerModel::setWatchingSystemDefault(bool on) {
    if (on == (defaultWatch_ != nullptr)) return;
    if (!on) {
        defaultWatch_->stop();
        defaultWatch_.reset();
        return;
    }
    QPointer<RoutePickerModel> weak(this);
    defaultWatch_ = route_.watchSystemDefault([weak] {
        if (weak) weak->update();
    });
    if (defaultWatch_) defaultWatch_->start();
    update();
}

void RoutePickerModel::update() {
    std::vector<DevicePickerSelection> tags;
    QVariantList rows;
    const auto addRow = [&](DevicePickerSelection tag, const std::string& label) {
        rows.push_back(QVariantMap{{"label", QString::fromStdString(label)},
                                   {"uid", QString::fromStdString(tag.uid().value_or(std::string()))},
                                   {"systemDefault", tag.isSystemDefault()}});
        tags.push_back(std::move(tag));
    };
    if (route_.followSelectionAvailable())
        addRow(DevicePickerSelection::systemDefault(), route_.systemDefaultRowLabel());
    for (const AudioDeviceInfo& device : route_.devices())
        addRow(DevicePickerSelection::device(device.uid), device.name);
    if (const auto absent = route_.absentSelectionPlaceholder()) {
        addRow(DevicePickerSelection::device(absent->uid), absent->label);
    }
    int index = -1;
    if (const auto selection = route_.pickerSelection()) {
        for (size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == *selection) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    if (rows == rows_ && index == currentIndex_) return;
    tags_ = std::move(tags);
    rows_ = std::move(rows);
    currentIndex_ = index;
    emit changed();
}

void RoutePickerModel::choose(int index) {
    if (index < 0 || static_cast<size_t>(index) >= tags_.size()) {
        route_.selectDevice(std::nullopt);
        return;
    }
    const DevicePickerSelection tag = tags_[static_cast<size_t>(index)];
    if (tag.isSystemDefault()) {
        route_.selectFollowSystemDefault();
    } else {
        route_.selectDevice(tag.uid());
    }
}

}  // namespace wexlo
