import QtQuick

// A ring around a control while it has keyboard focus: two pixels, drawn outside the control so
// that it never hides its content.
Rectangle {
    required property Item control
    parent: control
    anchors.fill: parent
    anchors.margins: -3
    z: 100
    radius: 5
    color: "transparent"
    border.width: 2
    border.color: WexloStyle.focusRing
    visible: control.visualFocus === true
}
