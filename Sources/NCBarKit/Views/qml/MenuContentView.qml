import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// The popup's whole content; every control reads a controller property and calls a controller.
// One explicit controls style (Fusion) painted from our palette, so a desktop's own style or
// colours cannot put dark controls on the light popup or the reverse.
Control {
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
        send.refreshDevices()
        recv.refreshDevices()
    }

    width: 360
    implicitWidth: 360
    implicitHeight: content.implicitHeight + 28
    background: Rectangle { color: WexloStyle.background }
    palette {
        window: WexloStyle.background
        windowText: WexloStyle.primary
        base: WexloStyle.control
        alternateBase: WexloStyle.quaternaryFill
        text: WexloStyle.primary
        button: WexloStyle.control
        buttonText: WexloStyle.primary
        brightText: WexloStyle.primary
        toolTipBase: WexloStyle.control
        toolTipText: WexloStyle.primary
        highlight: WexloStyle.highlight
        highlightedText: "#ffffff"
        placeholderText: WexloStyle.secondary
        light: WexloStyle.control
        midlight: WexloStyle.control
        mid: WexloStyle.controlBorder
        dark: WexloStyle.controlBorder
        shadow: WexloStyle.dark ? "#000000" : "#8a8a8e"
        disabled.windowText: WexloStyle.secondary
        disabled.buttonText: WexloStyle.secondary
        disabled.text: WexloStyle.secondary
    }

    onDiagnosticsAvailableChanged: diagnostics.refreshAvailability()
    Component.onCompleted: diagnostics.refreshAvailability()

    ColumnLayout {
        id: content
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12

        HeadingText {
            text: "Wexlo"
            font.pixelSize: WexloStyle.headline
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
