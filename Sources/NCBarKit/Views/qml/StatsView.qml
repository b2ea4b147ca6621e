import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: view
    required property var stats
    required property var formatter
    spacing: 1
    Repeater {
        model: view.formatter.linesOf(view.stats)
        Text {
            required property string modelData
            text: modelData
            font.family: "monospace"
            font.pixelSize: WexloStyle.caption2
            color: WexloStyle.secondary
        }
    }
}
