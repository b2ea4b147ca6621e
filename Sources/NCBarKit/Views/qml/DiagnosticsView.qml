import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Controls.impl
import QtQuick.Layouts

ColumnLayout {
    id: view
    required property var send
    required property var recv
    required property var presentation
    required property var formatter
    spacing: 8
    Layout.fillWidth: true

    AbstractButton {
        id: header
        objectName: "diagnosticsHeader"
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        onClicked: view.presentation.toggleExpanded()
        Accessible.role: Accessible.Button
        Accessible.name: "Diagnostics"
        Accessible.checkable: true
        Accessible.checked: view.presentation.isExpanded
        Accessible.description: view.presentation.isExpanded ? "expanded" : "collapsed"
        FocusRing { control: header }
        contentItem: RowLayout {
            spacing: 5
            IconImage {
                objectName: "diagnosticsChevron"
                source: "qrc:/wexlo/icons/chevron.svg"
                sourceSize.width: 9
                sourceSize.height: 9
                color: WexloStyle.secondary
                rotation: view.presentation.isExpanded ? 90 : 0
            }
            Text {
                text: "Diagnostics"
                font.pixelSize: WexloStyle.caption
                color: WexloStyle.secondary
                Layout.fillWidth: true
                Accessible.ignored: true  // the header button carries the name
            }
        }
    }
    DiagnosticsSection {
        visible: view.presentation.isExpanded && view.send.stats !== undefined
        title: "Send"
        StatsView { stats: view.send.stats; formatter: view.formatter }
    }
    DiagnosticsSection {
        visible: view.presentation.isExpanded && view.recv.stats !== undefined
        title: "Receive"
        StatsView { stats: view.recv.stats; formatter: view.formatter }
    }
}
