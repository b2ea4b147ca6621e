import QtQuick
import QtQuick.Controls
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
        objectName: "diagnosticsHeader"
        Layout.fillWidth: true
        onClicked: view.presentation.toggleExpanded()
        contentItem: RowLayout {
            spacing: 5
            Image {
                source: "qrc:/wexlo/icons/chevron.svg"
                sourceSize.width: 9
                sourceSize.height: 9
                rotation: view.presentation.isExpanded ? 90 : 0
            }
            Text {
                text: "Diagnostics"
                font.pixelSize: WexloStyle.caption
                color: WexloStyle.secondary
                Layout.fillWidth: true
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
