import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts

// A freedesktop icon with a line of text beside it.
RowLayout {
    id: row
    property alias text: label.text
    property string iconName
    property color color: palette.windowText
    property alias font: label.font
    spacing: 6

    IconImage {
        visible: row.iconName !== ""
        name: row.iconName
        color: row.color
        sourceSize: Qt.size(16, 16)
        Accessible.ignored: true
    }
    Label {
        id: label
        color: row.color
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }
}
