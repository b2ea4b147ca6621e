#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/Routes/RouteObject.h"
#include "NCCore/Pipeline/SendPipelineConfig.h"

namespace wexlo {

// The send route: the physical microphone through the selected engine into "Wexlo Mic".
// The logic is `RouteController`'s; this object publishes it to the views under the send
// route's names. Main thread only.
class SendController : public RouteObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool suppressionEnabled READ suppressionEnabled WRITE setSuppression NOTIFY suppressionEnabledChanged)
    Q_PROPERTY(QString selectedInputUID READ selectedUIDValue NOTIFY selectedInputUIDChanged)
    Q_PROPERTY(QString engine READ engineValue WRITE setEngineValue NOTIFY engineChanged)
    Q_PROPERTY(QVariantList inputDevices READ devicesValue NOTIFY inputDevicesChanged)
    Q_PROPERTY(QVariant stats READ statsValue NOTIFY statsChanged)
    Q_PROPERTY(QString status READ statusValue NOTIFY statusChanged)
    Q_PROPERTY(QString selectionPolicy READ selectionPolicyValue NOTIFY selectionPolicyChanged)
    Q_PROPERTY(QString followCaption READ followCaptionValue WRITE setFollowCaptionValue NOTIFY followCaptionChanged)
    Q_PROPERTY(QString migrationNotice READ migrationNoticeValue NOTIFY migrationNoticeChanged)

public:
    using Dependencies = RouteDependencies<SendPipelineConfig>;

    // Every collaborator injected.
    explicit SendController(const Dependencies& dependencies, QObject* parent = nullptr);
    // The system's own collaborators around `defaults`.
    explicit SendController(std::shared_ptr<SettingsStore> defaults, QObject* parent = nullptr);
    ~SendController() override;

    // The configuration every send pipeline of the route is built with.
    static SendPipelineConfig pipelineConfig(const RoutePipelineRequest& request);
    static Dependencies defaultDependencies(std::shared_ptr<SettingsStore> defaults);

    const std::optional<std::string>& selectedInputUID() const { return selectedUID(); }
    const std::vector<AudioDeviceInfo>& inputDevices() const { return devices(); }
    void selectInput(const std::optional<std::string>& uid) { selectDevice(uid); }

    // For the views: a null string picks nothing.
    Q_INVOKABLE void selectInputUID(const QString& uid) { selectDeviceUID(uid); }

signals:
    void selectedInputUIDChanged();
    void inputDevicesChanged();

protected:
    void routePropertyChanged(Property property) override;
};

}  // namespace wexlo
