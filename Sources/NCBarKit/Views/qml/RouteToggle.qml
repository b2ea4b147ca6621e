import QtQuick
import QtQuick.Controls.Fusion

// A route's noise-removal switch. It shows the route's state and nothing else: whatever flips it
// (a click, Space or Return, an assistive tool's toggle or press) only asks the route, and the
// binding then shows the route's answer, so the two cannot disagree.
Switch {
    id: toggle
    required property var route
    font.weight: Font.DemiBold
    font.pixelSize: WexloStyle.subheadline
    checked: route.suppressionEnabled
    onCheckedChanged: {
        if (checked === route.suppressionEnabled) return
        route.setSuppression(checked)
        checked = Qt.binding(() => toggle.route.suppressionEnabled)
    }
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: route.suppressionEnabled
    Accessible.onToggleAction: toggle.toggle()
    Accessible.onPressAction: toggle.toggle()
    FocusRing { control: toggle }
}
