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
    QVariantMap map{
        {"framesProcessed", QVariant::fromValue<qlonglong>(s.framesProcessed)},
        {"underruns", QVariant::fromValue<qlonglong>(s.underruns)},
        {"overruns", QVariant::fromValue<qlonglong>(s.overruns)},
        {"captureErrors", QVariant::fromValue<qlonglong>(s.captureErrors)},
        {"captureConverterErrors", QVariant::fromValue<qlonglong>(s.captureConverterErrors)},
        {"playbackConverterErrors", QVariant::fromValue<qlonglong>(s.playbackConverterErrors)},
        {"fifoOverruns", QVariant::fromValue<qlonglong>(s.fifoOverruns)},
        {"framesDropped", QVariant::fromValue<qlonglong>(s.framesDropped)},
        {"reprimes", QVariant::fromValue<qlonglong>(s.reprimes)},
        {"rateChanges", QVariant::fromValue<qlonglong>(s.rateChanges)},
        {"autoRebuilds", QVariant::fromValue<qlonglong>(s.autoRebuilds)},
        {"ringLowWatermark", QVariant::fromValue<qlonglong>(s.ringLowWatermark)},
        {"ringHighWatermark", QVariant::fromValue<qlonglong>(s.ringHighWatermark)},
        {"lostCycles", QVariant::fromValue<qlonglong>(s.lostCycles)},
        {"graphXruns", QVariant::fromValue<qlonglong>(s.graphXruns)},
    };
    if (s.inputConfiguredSampleRate) map.insert("inputConfiguredSampleRate", *s.inputConfiguredSampleRate);
    if (s.outputConfiguredSampleRate) map.insert("outputConfiguredSampleRate", *s.outputConfiguredSampleRate);
    return map;
}

}  // namespace wexlo
