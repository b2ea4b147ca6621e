import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Controls.Fusion.impl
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
        required property real readoutDb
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
            // Fusion's own fill without its rounded ends: under the software renderer a rounded
            // rectangle that changes width is painted anew into a pixmap on every reading.
            contentItem: Item {
                implicitWidth: 120
                implicitHeight: 6
                Rectangle {
                    height: parent.height
                    width: bar.position * parent.width
                    border.color: Qt.darker(Fusion.highlight(bar.palette), 1.4)
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.lighter(Fusion.highlight(bar.palette), 1.2) }
                        GradientStop { position: 1; color: Fusion.highlight(bar.palette) }
                    }
                }
            }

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
                text: row.readoutDb > -meters.rangeDb ? Math.round(row.readoutDb) + " dB" : ""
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
        readoutDb: reader.beforeReadoutDb
    }
    Meter {
        label: "After"
        levelDb: reader.afterDb
        peakDb: reader.afterPeakDb
        readoutDb: reader.afterReadoutDb
    }
    CaptionText {
        visible: reader.noiseRemovedKnown
        text: "Noise removed " + Math.round(reader.noiseRemovedDb) + " dB"
        small: true
    }
}
