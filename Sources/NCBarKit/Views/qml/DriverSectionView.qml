import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

ColumnLayout {
    id: section
    required property var controller
    readonly property bool working: controller.busy || controller.recovering
    spacing: 6
    Layout.fillWidth: true

    RowLayout {
        Layout.fillWidth: true
        HeadingText {
            text: "Virtual Devices (Driver)"
            font.pixelSize: WexloStyle.subheadline
        }
        Item { Layout.fillWidth: true }
        CaptionText {
            Layout.fillWidth: false
            text: section.controller.isInstalled ? "Installed" : "Not Installed"
            color: section.controller.isInstalled ? WexloStyle.green : WexloStyle.secondary
        }
    }
    RowLayout {
        spacing: 8
        PopupButton {
            objectName: "driverInstall"
            text: section.controller.isInstalled ? "Reinstall" : "Install"
            enabled: !section.working && section.controller.isBundled
            onClicked: section.controller.install()
        }
        PopupButton {
            objectName: "driverUninstall"
            text: "Uninstall"
            enabled: !section.working && section.controller.isInstalled
            onClicked: section.controller.uninstall()
        }
        BusyIndicator {
            Accessible.ignored: !visible
            visible: section.working
            running: visible
            implicitWidth: 16
            implicitHeight: 16
        }
    }
    CaptionText {
        visible: !section.controller.isBundled
        text: "This is a development build and does not include the driver (install it with scripts/install_driver.sh)."
    }
    CaptionText {
        visible: section.controller.needsReinstall && !section.working
        text: "The installed driver is outdated (Wexlo App IO was not found). Click \"Reinstall\". It may take a few seconds for changes to take effect after installation."
        color: WexloStyle.orange
    }
    CaptionText {
        visible: !!section.controller.status
        text: section.controller.status
    }
}
