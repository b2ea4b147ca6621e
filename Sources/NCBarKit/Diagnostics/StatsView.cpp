#include "NCBarKit/Diagnostics/StatsView.h"

#include <cmath>
#include <limits>

namespace wexlo {

std::string StatsView::rate(std::optional<double> hertz) {
    if (!hertz || !std::isfinite(*hertz)) return "?";
    const double rounded = std::round(*hertz);  // halves away from zero
    // 2^63 is exactly representable; anything at or beyond it has no integer form here.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return "?";
    return std::to_string(static_cast<long long>(rounded));
}

std::array<std::string, 5> StatsView::lines(const PipelineStats::Snapshot& s) {
    using std::to_string;
    return {
        "frames " + to_string(s.framesProcessed) + "  underruns " + to_string(s.underruns) + "  overruns " +
            to_string(s.overruns),
        "src_errors " + to_string(s.captureConverterErrors) + "/" + to_string(s.playbackConverterErrors) +
            "  fifo_drops " + to_string(s.fifoOverruns) + "  reprimes " + to_string(s.reprimes),
        "rates " + rate(s.inputConfiguredSampleRate) + "/" + rate(s.outputConfiguredSampleRate) +
            " Hz  changes/rebuilds " + to_string(s.rateChanges) + "/" + to_string(s.autoRebuilds),
        "ring low/high " + to_string(s.ringLowWatermark) + "/" + to_string(s.ringHighWatermark) + "  drops " +
            to_string(s.framesDropped) + "  capture_errors " + to_string(s.captureErrors),
        "lost_cycles " + to_string(s.lostCycles) + "  xruns " + to_string(s.graphXruns),
    };
}

PipelineStats::Snapshot StatsView::snapshot(const QVariantMap& map) {
    PipelineStats::Snapshot s;
    const auto count = [&](const char* key) { return map.value(QString::fromLatin1(key)).toLongLong(); };
#define WEXLO_READ_COUNTER(name, measuredName, initial) s.name = count(#name);
    WEXLO_PIPELINE_COUNTERS(WEXLO_READ_COUNTER)
#undef WEXLO_READ_COUNTER
    const auto rateOf = [&](const char* key) -> std::optional<double> {
        const QVariant value = map.value(QString::fromLatin1(key));
        if (!value.isValid()) return std::nullopt;
        return value.toDouble();
    };
    s.inputConfiguredSampleRate = rateOf("inputConfiguredSampleRate");
    s.outputConfiguredSampleRate = rateOf("outputConfiguredSampleRate");
    return s;
}

QStringList StatsView::linesOf(const QVariant& stats) const {
    QStringList result;
    if (!stats.isValid()) return result;
    for (const std::string& line : lines(snapshot(stats.toMap()))) result << QString::fromStdString(line);
    return result;
}

}  // namespace wexlo
