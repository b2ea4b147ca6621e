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
#include "NCCore/Pipeline/RecvPipelineConfig.h"

namespace wexlo {

// The receive route: what meeting apps play into "Wexlo Speaker", through the selected engine,
// onto the physical output device. The send route's design with output devices, plus the
// estimate of the latency the route adds. Main thread only.
class RecvController : public RouteObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool suppressionEnabled READ suppressionEnabled WRITE setSuppression NOTIFY suppressionEnabledChanged)
    Q_PROPERTY(QString selectedOutputUID READ selectedUIDValue NOTIFY selectedOutputUIDChanged)
    Q_PROPERTY(QString engine READ engineValue WRITE setEngineValue NOTIFY engineChanged)
    Q_PROPERTY(QVariantList outputDevices READ devicesValue NOTIFY outputDevicesChanged)
    Q_PROPERTY(QVariant stats READ statsValue NOTIFY statsChanged)
    Q_PROPERTY(QString status READ statusValue NOTIFY statusChanged)
    Q_PROPERTY(QString latencyText READ latencyTextValue NOTIFY latencyTextChanged)
    Q_PROPERTY(QString selectionPolicy READ selectionPolicyValue NOTIFY selectionPolicyChanged)
    Q_PROPERTY(QString followCaption READ followCaptionValue WRITE setFollowCaptionValue NOTIFY followCaptionChanged)
    Q_PROPERTY(QString migrationNotice READ migrationNoticeValue NOTIFY migrationNoticeChanged)

public:
    using Dependencies = RouteDependencies<RecvPipelineConfig>;

    // Every collaborator injected.
    explicit RecvController(const Dependencies& dependencies, QObject* parent = nullptr);
    // The system's own collaborators around `defaults`.
    explicit RecvController(std::shared_ptr<SettingsStore> defaults, QObject* parent = nullptr);
    ~RecvController() override;

    // The configuration every receive pipeline of the route is built with.
    static RecvPipelineConfig pipelineConfig(const RoutePipelineRequest& request);
    static Dependencies defaultDependencies(std::shared_ptr<SettingsStore> defaults);

    const std::optional<std::string>& selectedOutputUID() const { return selectedUID(); }
    const std::vector<AudioDeviceInfo>& outputDevices() const { return devices(); }
    void selectOutput(const std::optional<std::string>& uid) { selectDevice(uid); }

    // For the views: a null string picks nothing.
    Q_INVOKABLE void selectOutputUID(const QString& uid) { selectDeviceUID(uid); }

signals:
    void selectedOutputUIDChanged();
    void outputDevicesChanged();
    void latencyTextChanged();

protected:
    void routePropertyChanged(Property property) override;
};

}  // namespace wexlo
