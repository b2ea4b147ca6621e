import QtQuick
import QtQuick.Layouts

// A titled box around one route's counters.
Rectangle {
    id: box
    required property string title
    default property alias content: column.data
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 12
    radius: 6
    color: Qt.rgba(WexloStyle.quaternaryFill.r, WexloStyle.quaternaryFill.g, WexloStyle.quaternaryFill.b, 0.5)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 3
        Text {
            text: box.title
            font.pixelSize: WexloStyle.caption2
            font.weight: Font.DemiBold
            color: WexloStyle.secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !box.visible
        }
    }
}
