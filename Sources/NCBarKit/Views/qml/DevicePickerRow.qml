import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Wexlo.Views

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

        readonly property bool listInOwnWindow: WexloStyle.listsInOwnWindows
        FontMetrics { id: metrics; font: combo.font }
        // 60 times the width of "0" (a character's width as CSS counts it), with the rows' padding
        // (6 px each side) and the frame.
        readonly property real ownListWidth: Math.max(width, Math.ceil(metrics.advanceWidth("0") * 60) + 2 * 6 + 2)
        readonly property var openList: listInOwnWindow ? ownList.item : inWindowList.item

        function pageStep() {
            const view = openList
            if (!view || view.count === 0) return 1
            return Math.max(1, Math.floor(view.height / (view.contentHeight / view.count)) - 1)
        }

        Component {
            id: listComponent
            ListView {
                clip: true
                implicitHeight: contentHeight
                model: combo.delegateModel
                currentIndex: combo.highlightedIndex
                highlightRangeMode: ListView.ApplyRange
                highlightMoveDuration: 0
                ScrollBar.vertical: ScrollBar {}
            }
        }

        // In its own window this popup only holds the list's open state: the combo box's keys,
        // clicks and highlight all work through it.
        popup: Popup {
            id: listPopup
            y: combo.height - 1
            topMargin: 6
            bottomMargin: 6
            padding: combo.listInOwnWindow ? 0 : 1
            width: combo.listInOwnWindow ? 0 : combo.Window.width - 12
            height: combo.listInOwnWindow ? 0
                                          : Math.min(contentItem.implicitHeight + 2, combo.Window.height - topMargin - bottomMargin)
            contentItem: Loader {
                id: inWindowList
                active: !combo.listInOwnWindow
                sourceComponent: listComponent
            }
            background: Rectangle {
                visible: !combo.listInOwnWindow
                color: combo.palette.window
                border.color: WexloStyle.controlBorder
            }
            onAboutToShow: {
                if (combo.listInOwnWindow) {
                    combo.placeOwnList()
                } else {
                    x = -combo.mapToItem(null, 0, 0).x + 6
                }
            }
            onAboutToHide: listWindow.hide()
        }
        // A list in a window never shown has laid out no rows yet: its height comes from a row of
        // the same kind until the list knows its own.
        MenuItem { id: rowProbe; visible: false; text: "0"; font: combo.font; Accessible.ignored: true }
        function placeOwnList() {
            const rows = Math.max(ownList.implicitHeight, combo.count * rowProbe.implicitHeight)
            listWindow.openAt(combo, Qt.size(ownListWidth, rows + 2))
        }
        Connections {
            target: ownList
            function onImplicitHeightChanged() { if (listWindow.visible) combo.placeOwnList() }
        }
        DeviceListWindow {
            id: listWindow
            objectName: "deviceList" + row.label
            title: row.label
            color: combo.palette.window
            onPressedOutside: listPopup.close()
            Control {
                anchors.fill: parent
                palette: combo.palette
                padding: 1
                background: Rectangle { color: combo.palette.window; border.color: WexloStyle.controlBorder }
                contentItem: Loader {
                    id: ownList
                    active: combo.listInOwnWindow
                    sourceComponent: listComponent
                }
            }
        }
        // The whole popup going away takes the list with it.
        Connections {
            target: combo.Window.window
            function onVisibleChanged() { if (!combo.Window.window.visible) listPopup.close() }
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
            Accessible.role: Accessible.MenuItem
            Accessible.name: text
        }

        // A closed picker opens on the arrow keys instead of changing the device unseen; an open
        // list pages on PageUp and PageDown.
        Keys.onPressed: event => {
            if (popup.visible) {
                if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                    for (let i = pageStep(); i > 0; --i) {
                        if (event.key === Qt.Key_PageUp) decrementCurrentIndex()
                        else incrementCurrentIndex()
                    }
                    event.accepted = true
                }
                return
            }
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
