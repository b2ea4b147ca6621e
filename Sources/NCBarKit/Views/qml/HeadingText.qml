import QtQuick

// A title line, read out as static text.
Text {
    color: WexloStyle.primary
    font.bold: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible
}
