import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import QtQuick.Window
import Wexlo.Meters

// A route's "Before" and "After" levels with their held peaks, and how much quieter its pauses
// became. Fed only while the popup is shown and the route runs.
ColumnLayout {
    id: meters
    required property var controller
    // "send" or "recv"; names the reader for the measurement snapshot.
    required property string routeName
    readonly property real rangeDb: 60
    spacing: 3
    visible: reader.available
    Layout.fillWidth: true

    RouteLevelReader {
        id: reader
        objectName: meters.routeName + "Levels"
        route: meters.controller
        active: meters.visible && !!meters.Window.window && meters.Window.window.visible
                && meters.controller.isRunning
    }

    component Meter: RowLayout {
        id: row
        required property string label
        required property real levelDb
        required property real peakDb
        spacing: 6
        Layout.fillWidth: true

        Label {
            text: row.label
            font.pixelSize: WexloStyle.caption2
            color: WexloStyle.secondary
            Layout.preferredWidth: 34
        }
        ProgressBar {
            id: bar
            from: -meters.rangeDb
            to: 0
            value: Math.max(from, row.levelDb)
            Layout.fillWidth: true
            Layout.preferredHeight: 6
            Accessible.name: row.label + " level"

            // The held peak: a thin mark at its length along the bar.
            Rectangle {
                visible: row.peakDb > bar.from
                width: 2
                height: bar.height
                x: Math.min(bar.width - width,
                            (Math.min(row.peakDb, 0) - bar.from) / (bar.to - bar.from) * bar.width)
                color: bar.palette.text
            }
        }
        // A fixed box around the changing text: its width moving with the digits would otherwise
        // lay out the whole popup again on every reading.
        Item {
            implicitWidth: 40
            implicitHeight: levelText.implicitHeight
            Label {
                id: levelText
                anchors.fill: parent
                // Below the range the empty bar says it; a lone dash is too faint to read.
                text: row.levelDb > -meters.rangeDb ? Math.round(row.levelDb) + " dB" : ""
                font.pixelSize: WexloStyle.caption2
                color: WexloStyle.secondary
                horizontalAlignment: Text.AlignRight
            }
        }
    }

    Meter {
        label: "Before"
        levelDb: reader.beforeDb
        peakDb: reader.beforePeakDb
    }
    Meter {
        label: "After"
        levelDb: reader.afterDb
        peakDb: reader.afterPeakDb
    }
    CaptionText {
        visible: reader.noiseRemovedKnown
        text: "Noise removed " + Math.round(reader.noiseRemovedDb) + " dB"
        small: true
    }
}
