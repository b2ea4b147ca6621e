import QtQuick
import QtQuick.Controls.Fusion

// A push button of the popup: a focus ring, its text as its accessible name, and out of the
// accessibility tree while hidden.
Button {
    id: button
    Accessible.name: text
    Accessible.ignored: !visible
    FocusRing { control: button }
}
