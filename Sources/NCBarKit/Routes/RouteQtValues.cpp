#include "NCBarKit/Routes/RouteQtValues.h"

namespace wexlo {

QString RouteQtValues::text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

std::optional<std::string> RouteQtValues::optionalText(const QString& value) {
    if (value.isNull()) return std::nullopt;
    return value.toStdString();
}

QVariantList RouteQtValues::devices(const std::vector<AudioDeviceInfo>& devices) {
    QVariantList list;
    for (const AudioDeviceInfo& device : devices) {
        list.append(QVariantMap{
            {"id", static_cast<uint>(device.id)},
            {"uid", QString::fromStdString(device.uid)},
            {"name", QString::fromStdString(device.name)},
            {"inputChannels", device.inputChannels},
            {"outputChannels", device.outputChannels},
            {"nominalSampleRate", device.nominalSampleRate},
        });
    }
    return list;
}

QVariant RouteQtValues::stats(const std::optional<PipelineStats::Snapshot>& stats) {
    if (!stats) return {};
    const PipelineStats::Snapshot& s = *stats;
    QVariantMap map;
#define WEXLO_QT_COUNTER(name, measuredName, initial) map.insert(#name, QVariant::fromValue<qlonglong>(s.name));
    WEXLO_PIPELINE_COUNTERS(WEXLO_QT_COUNTER)
#undef WEXLO_QT_COUNTER
    if (s.inputConfiguredSampleRate) map.insert("inputConfiguredSampleRate", *s.inputConfiguredSampleRate);
    if (s.outputConfiguredSampleRate) map.insert("outputConfiguredSampleRate", *s.outputConfiguredSampleRate);
    return map;
}

}  // namespace wexlo
