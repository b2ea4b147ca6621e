#pragma once

#include <array>
#include <optional>
#include <string>

#include <QObject>
#include <QStringList>
#include <QVariant>

#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// The five monospaced lines of one pipeline's counters. Also offered to the views, which hold
// the statistics in their published map form.
class StatsView : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    static std::array<std::string, 5> lines(const PipelineStats::Snapshot& stats);
    // Whole hertz, halves away from zero; "?" for no rate (or one no device can have).
    static std::string rate(std::optional<double> hertz);
    // The published map (RouteQtValues::stats) back as a snapshot; missing counters read as 0.
    static PipelineStats::Snapshot snapshot(const QVariantMap& map);

    Q_INVOKABLE QStringList linesOf(const QVariant& stats) const;
};

}  // namespace wexlo
