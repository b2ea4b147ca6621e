import QtQuick
import QtQuick.Layouts

// A message line: leading-aligned across the width, growing to show all its lines, and read out
// as static text while it shows.
Text {
    id: caption
    property bool small: false
    Layout.fillWidth: true
    wrapMode: Text.WordWrap
    font.pixelSize: small ? WexloStyle.caption2 : WexloStyle.caption
    color: WexloStyle.secondary
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible
}
