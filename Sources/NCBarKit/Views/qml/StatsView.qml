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
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
    }
}
