import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A labelled device picker with the refresh button beside it.
RowLayout {
    id: row
    required property string label
    required property var picker
    required property var refreshDevices
    // The route's name for the refresh button ("Send", "Receive").
    required property string routeName
    spacing: 6
    Layout.fillWidth: true

    Label {
        text: row.label
        font.pixelSize: WexloStyle.caption
        color: WexloStyle.primary
        Accessible.ignored: true  // the picker carries the label as its name
    }
    ComboBox {
        id: combo
        objectName: "picker" + row.label
        Layout.fillWidth: true
        font.pixelSize: WexloStyle.caption
        model: row.picker.rows
        textRole: "label"
        currentIndex: row.picker.currentIndex
        displayText: currentIndex >= 0 ? currentText : ""
        onActivated: index => row.picker.choose(index)

        // A long name ends in "…" at a whole character; the tool tip shows all of it.
        contentItem: Text {
            objectName: "pickerText" + row.label
            leftPadding: 6
            rightPadding: 6
            text: combo.displayText
            font: combo.font
            color: combo.palette.buttonText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ToolTip.text: combo.displayText
        ToolTip.visible: combo.hovered && combo.contentItem.truncated && !combo.popup.visible
        ToolTip.delay: 600

        hoverEnabled: true
        // The open list spans the popup's width (a list cannot leave the popup's window).
        Connections {
            target: combo.popup
            function onAboutToShow() {
                combo.popup.x = -combo.mapToItem(null, 0, 0).x + 6
                combo.popup.width = combo.Window.width - 12
            }
        }

        delegate: MenuItem {
            id: rowItem
            required property var modelData
            required property int index
            width: ListView.view.width
            text: modelData.label
            font: combo.font
            highlighted: combo.highlightedIndex === index
            hoverEnabled: true
            contentItem: Text {
                text: rowItem.text
                font: rowItem.font
                color: rowItem.highlighted ? rowItem.palette.highlightedText : rowItem.palette.windowText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            ToolTip.text: text
            ToolTip.visible: hovered && contentItem.truncated
            ToolTip.delay: 600
        }

        // A closed picker opens on the arrow keys instead of changing the device unseen.
        Keys.onPressed: event => {
            if (popup.visible) return
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Down || event.key === Qt.Key_Home
                    || event.key === Qt.Key_End || event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                popup.open()
                event.accepted = true
            }
        }

        Accessible.name: row.label
        Accessible.description: combo.displayText
        FocusRing { control: combo }
    }
    ToolButton {
        id: refresh
        objectName: "refresh" + row.label
        icon.source: "qrc:/wexlo/icons/refresh.svg"
        icon.width: 14
        icon.height: 14
        icon.color: WexloStyle.primary
        ToolTip.text: "Refresh device list"
        ToolTip.visible: hovered
        ToolTip.delay: 600
        Accessible.name: "Refresh device list (" + row.routeName + ")"
        Accessible.description: "Refresh device list"
        onClicked: row.refreshDevices()
        FocusRing { control: refresh }
    }
}
