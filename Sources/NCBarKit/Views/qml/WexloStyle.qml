pragma Singleton
import QtQuick

// Text sizes and colours shared by every view of the popup. The colours take the light or the
// dark side from the system palette; every text colour keeps at least 4.5:1 against the
// background it is drawn on (the diagnostics boxes included), icons and the focus ring 3:1.
QtObject {
    readonly property int headline: 13
    readonly property int subheadline: 11
    readonly property int caption: 11
    readonly property int caption2: 10

    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5

    readonly property color background: dark ? "#1f1f21" : "#f5f5f7"
    readonly property color primary: dark ? "#f2f2f7" : "#1d1d1f"
    readonly property color secondary: dark ? "#aeaeb2" : "#5c5c61"
    readonly property color orange: dark ? "#ffb340" : "#a34a00"
    readonly property color green: dark ? "#4cd964" : "#1e7a34"
    readonly property color quaternaryFill: dark ? "#3a3a3c" : "#e3e3e8"
    readonly property color divider: dark ? "#48484a" : "#d2d2d7"
    readonly property color focusRing: dark ? "#6cb4ff" : "#0058d0"
    // The controls' surfaces (buttons, the picker, the switch's groove and lists).
    readonly property color control: dark ? "#3a3a3c" : "#ffffff"
    readonly property color controlBorder: dark ? "#8e8e93" : "#8a8a8e"
    readonly property color highlight: dark ? "#0a64c8" : "#0058d0"

    // Outside Wayland a picker's open list is a window of its own, wide enough for about 60
    // characters. A Wayland client cannot place such a window (beside the popup's layer surface it
    // could not even be anchored), so there the list stays inside the popup and spans its width.
    property bool listsInOwnWindows: !Qt.platform.pluginName.startsWith("wayland")
}
