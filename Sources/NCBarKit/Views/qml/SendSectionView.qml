import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

ColumnLayout {
    id: section
    required property var controller
    required property var picker
    required property var refreshDevices
    spacing: 6
    Layout.fillWidth: true

    RouteToggle {
        objectName: "sendToggle"
        text: "Remove my noise"
        route: section.controller
    }
    DevicePickerRow {
        label: "Input"
        picker: section.picker
        refreshDevices: section.refreshDevices
        routeName: "Send"
    }
    RouteLevelMeters { controller: section.controller; routeName: "send" }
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
        visible: !!section.controller.status
        text: section.controller.status
        color: WexloStyle.orange
    }
    PopupButton {
        objectName: "sendRetry"
        visible: !section.controller.isRunning
        text: "Retry"
        font.pixelSize: WexloStyle.caption
        onClicked: section.controller.retry()
    }
    CaptionText {
        text: "Set the meeting app's microphone to \"Wexlo Mic\". Audio always flows; the toggle only turns noise cancellation on or off."
        small: true
    }
}
