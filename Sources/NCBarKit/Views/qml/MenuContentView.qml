import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The popup's whole content; every control reads a controller property and calls a controller.
Rectangle {
    id: root
    required property var send
    required property var recv
    required property var driver
    required property var defaultOutputGuard
    required property var speakerIO
    required property var recovery
    required property var diagnostics
    required property var sendPicker
    required property var recvPicker
    required property var statsFormatter

    readonly property bool diagnosticsAvailable: !driver.isBundled || driver.isInstalled
    readonly property bool driverNeedsAttention: !driver.isInstalled || driver.needsReinstall || driver.busy
                                                 || driver.recovering || !!driver.status
    readonly property bool showGate: driver.isBundled && !driver.isInstalled

    function refreshDevices() {
        send.refreshDeviceList()
        recv.refreshDeviceList()
    }

    width: 360
    implicitWidth: 360
    implicitHeight: content.implicitHeight + 28
    color: WexloStyle.background

    onDiagnosticsAvailableChanged: diagnostics.refreshAvailability()
    Component.onCompleted: diagnostics.refreshAvailability()

    ColumnLayout {
        id: content
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12

        Text {
            text: "Wexlo"
            font.pixelSize: WexloStyle.headline
            font.bold: true
            color: WexloStyle.primary
        }
        DriverInstallGateView {
            visible: root.showGate
            controller: root.driver
        }
        SendSectionView {
            visible: !root.showGate
            controller: root.send
            picker: root.sendPicker
            refreshDevices: root.refreshDevices
        }
        Divider { visible: !root.showGate }
        RecvSectionView {
            visible: !root.showGate
            controller: root.recv
            picker: root.recvPicker
            speakerIO: root.speakerIO
            recovery: root.recovery
            refreshDevices: root.refreshDevices
        }
        Divider { visible: !root.showGate && root.driverNeedsAttention }
        DriverSectionView {
            visible: !root.showGate && root.driverNeedsAttention
            controller: root.driver
        }
        CaptionText {
            visible: !root.showGate && !!root.defaultOutputGuard && !!root.defaultOutputGuard.status
            text: root.defaultOutputGuard ? root.defaultOutputGuard.status : ""
        }
        Divider { visible: !root.showGate && root.diagnosticsAvailable }
        DiagnosticsView {
            visible: !root.showGate && root.diagnosticsAvailable
            send: root.send
            recv: root.recv
            presentation: root.diagnostics
            formatter: root.statsFormatter
        }
    }
}
