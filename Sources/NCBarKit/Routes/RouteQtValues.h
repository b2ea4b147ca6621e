#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <string>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// How the route controllers' values look to the declarative views: absent strings are null
// QStrings, absent records undefined QVariants.
struct RouteQtValues {
    static QString text(const std::optional<std::string>& value);
    static std::optional<std::string> optionalText(const QString& value);
    // One map per device: id, uid, name, inputChannels, outputChannels, nominalSampleRate.
    static QVariantList devices(const std::vector<AudioDeviceInfo>& devices);
    // The counters by their snapshot names; undefined without statistics.
    static QVariant stats(const std::optional<PipelineStats::Snapshot>& stats);
};

}  // namespace wexlo
