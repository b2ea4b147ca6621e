import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled device picker with the refresh button beside it.
RowLayout {
    id: row
    required property string label
    required property var picker
    required property var refreshDevices
    spacing: 6
    Layout.fillWidth: true

    Label {
        text: row.label
        font.pixelSize: WexloStyle.caption
        color: WexloStyle.primary
    }
    ComboBox {
        objectName: "picker" + row.label
        Layout.fillWidth: true
        font.pixelSize: WexloStyle.caption
        model: row.picker.rows
        textRole: "label"
        currentIndex: row.picker.currentIndex
        displayText: currentIndex >= 0 ? currentText : ""
        onActivated: index => row.picker.choose(index)
    }
    ToolButton {
        objectName: "refresh" + row.label
        icon.source: "qrc:/wexlo/icons/refresh.svg"
        icon.width: 14
        icon.height: 14
        ToolTip.text: "Refresh device list"
        ToolTip.visible: hovered
        ToolTip.delay: 600
        Accessible.name: "Refresh device list"
        onClicked: row.refreshDevices()
    }
}
