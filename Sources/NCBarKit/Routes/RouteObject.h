#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

// A route controller as the declarative views see it: its values in Qt's types (null strings
// for none), the operations they call and the change signals both routes share. `SendController`
// and `RecvController` declare their properties on top of it (the views and the tests see each
// route's list as its own). Main thread only.
class RouteObject : public QObject, public RouteController {
    Q_OBJECT

public:
    RouteObject(const RouteTraits& traits, Dependencies dependencies, QObject* parent);
    ~RouteObject() override;

    QString selectedUIDValue() const;
    QString engineValue() const;
    void setEngineValue(const QString& engine);  // an unknown name changes nothing
    QVariantList devicesValue() const;
    QVariant statsValue() const;
    QString statusValue() const;
    QString latencyTextValue() const;
    QString selectionPolicyValue() const;
    QString followCaptionValue() const;
    void setFollowCaptionValue(const QString& caption);
    QString migrationNoticeValue() const;

    // For the views: a null string picks nothing.
    void selectDeviceUID(const QString& uid);
    Q_INVOKABLE void selectFollowSystemDefault() { RouteController::selectFollowSystemDefault(); }
    Q_INVOKABLE void retry() { RouteController::retry(); }
    Q_INVOKABLE void refreshDevices() { RouteController::refreshDevices(); }
    Q_INVOKABLE void setSuppression(bool on) { RouteController::setSuppression(on); }

signals:
    void isRunningChanged();
    void suppressionEnabledChanged();
    void engineChanged();
    void statsChanged();
    void statusChanged();
    void selectionPolicyChanged();
    void followCaptionChanged();
    void migrationNoticeChanged();

protected:
    void propertyChanged(Property property) override;
    // The properties a route names after its direction, and those only one route has.
    virtual void routePropertyChanged(Property property) = 0;
};

}  // namespace wexlo
