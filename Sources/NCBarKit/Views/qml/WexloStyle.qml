pragma Singleton
import QtQuick

// Text sizes and colour roles shared by every view of the popup.
QtObject {
    readonly property int headline: 13
    readonly property int subheadline: 11
    readonly property int caption: 11
    readonly property int caption2: 10
    readonly property color primary: "#1d1d1f"
    readonly property color secondary: "#6e6e73"
    readonly property color orange: "#c75c00"
    readonly property color green: "#248a3d"
    readonly property color quaternaryFill: "#e3e3e8"
    readonly property color divider: "#d2d2d7"
    readonly property color background: "#f5f5f7"
}
