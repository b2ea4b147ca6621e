import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

ColumnLayout {
    id: gate
    required property var controller
    readonly property bool working: controller.busy || controller.recovering
    spacing: 8
    Layout.fillWidth: true

    HeadingText {
        text: "Install the audio driver to get started"
        font.pixelSize: WexloStyle.subheadline
    }
    CaptionText {
        text: "Wexlo removes noise through its virtual audio devices (\"Wexlo Mic\" / \"Wexlo Speaker\"). Installing the driver asks for your administrator password once."
    }
    RowLayout {
        spacing: 8
        PopupButton {
            objectName: "gateInstall"
            text: "Install Driver"
            enabled: !gate.working
            onClicked: gate.controller.install()
        }
        BusyIndicator {
            Accessible.ignored: !visible
            visible: gate.working
            running: visible
            implicitWidth: 16
            implicitHeight: 16
        }
    }
    CaptionText {
        visible: !!gate.controller.status
        text: gate.controller.status
    }
}
