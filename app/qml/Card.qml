import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A framed block of a page; its children stack from top to bottom.
Frame {
    default property alias content: column.data
    Layout.fillWidth: true
    padding: 16

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8
    }
}
