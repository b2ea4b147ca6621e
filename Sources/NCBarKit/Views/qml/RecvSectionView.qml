import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

ColumnLayout {
    id: section
    required property var controller
    required property var picker
    required property var speakerIO
    required property var recovery
    required property var refreshDevices
    spacing: 6
    Layout.fillWidth: true

    // SpeakerIOState: 0 unavailable, 1 stopped, 2 running.
    readonly property int speakerState: speakerIO ? speakerIO.state : 0
    // WakeRecoveryStatus: 0 idle, 1 fixed, 2 fixFailed, 3 fixing.
    readonly property int fixStatus: recovery ? recovery.status : 0
    readonly property bool autoPaused: !!recovery && recovery.autoRecoveryEnabled && recovery.automaticRecoveryPaused

    RouteToggle {
        objectName: "recvToggle"
        text: "Remove others' noise"
        route: section.controller
    }
    DevicePickerRow {
        label: "Output"
        picker: section.picker
        refreshDevices: section.refreshDevices
        routeName: "Receive"
    }
    RouteLevelMeters { controller: section.controller; routeName: "recv" }
    CaptionText {
        visible: !!section.controller.migrationNotice
        text: section.controller.migrationNotice
        small: true
    }
    CaptionText {
        visible: !!section.controller.followCaption
        text: section.controller.followCaption
        small: true
    }
    CaptionText {
        visible: section.controller.suppressionEnabled && !!section.controller.latencyText
        text: section.controller.latencyText
        small: true
    }
    CaptionText {
        visible: !!section.controller.status
        text: section.controller.status
        color: WexloStyle.orange
    }
    PopupButton {
        objectName: "recvRetry"
        visible: !section.controller.isRunning
        text: "Retry"
        font.pixelSize: WexloStyle.caption
        onClicked: section.controller.retry()
    }
    CaptionText {
        visible: section.speakerState !== 0
        text: section.speakerState === 2 ? "Wexlo Speaker: playback IO running" : "Wexlo Speaker: playback IO stopped"
        small: true
        HoverHandler { id: speakerHover }
        ToolTip.visible: speakerHover.hovered
        ToolTip.delay: 600
        ToolTip.text: "Whether any app currently holds live playback IO on Wexlo Speaker. \"Stopped\" is normal while nothing is playing. If your meeting app is playing to Wexlo Speaker but this stays \"stopped\" (known to happen right after waking from sleep), switch the meeting app's output to another device, wait about 5 seconds, then switch it back to Wexlo Speaker — the meeting stays connected. Re-selecting Wexlo Speaker directly, without the detour, may not recover."
    }
    CaptionText {
        visible: section.autoPaused
        text: "Automatic retries are paused because reconnection was not confirmed. In the meeting app, switch its output to another device, wait about 5 seconds, then switch it back to Wexlo Speaker."
    }
    RowLayout {
        visible: section.speakerState !== 0 || section.autoPaused || section.fixStatus === 2
        enabled: section.fixStatus !== 3
        PopupButton {
            objectName: "reconnect"
            text: "Reconnect Wexlo Devices"
            font.pixelSize: WexloStyle.caption
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Try reconnecting Wexlo Mic and Wexlo Speaker once. Your mic may cut out for about a second. Reconnection is checked after about 5 seconds."
            onClicked: section.recovery.manualFix()
        }
        PopupButton {
            objectName: "resumeAutoRecovery"
            visible: section.autoPaused
            text: "Resume Auto-Recovery"
            font.pixelSize: WexloStyle.caption
            onClicked: section.recovery.resumeAutomaticRecovery()
        }
    }
    RowLayout {
        visible: section.fixStatus === 3
        spacing: 6
        BusyIndicator {
            Accessible.ignored: !visible
            running: parent.visible
            implicitWidth: 16
            implicitHeight: 16
        }
        CaptionText { text: "Reconnecting…" }
    }
    CaptionText {
        visible: section.fixStatus === 2 && section.speakerState !== 2
        text: "Could not reconnect. In the meeting app, switch its output to another device, wait about 5 seconds, then switch it back to Wexlo Speaker. If audio still bypasses Wexlo, reload the meeting tab."
        color: WexloStyle.orange
    }
    CaptionText {
        visible: section.fixStatus === 1
        text: "Reconnected the receive route."
        small: true
    }
    CaptionText {
        text: "Set the meeting app's output (speaker) to \"Wexlo Speaker\". Audio always flows; the toggle only turns noise cancellation on or off."
        small: true
    }
}
