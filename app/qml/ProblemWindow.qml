import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Why the host cannot start on this desktop, for someone who started it
// from the application menu and would otherwise see nothing.
ApplicationWindow {
    id: window
    required property string problem

    title: "Tessal Host"
    width: 560
    height: 200
    visible: true

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Label {
            text: "Tessal Host cannot share this desktop"
            font.bold: true
            font.pixelSize: 16
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "problemText"
            text: window.problem
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        ActionButton {
            objectName: "closeButton"
            text: "Close"
            highlighted: true
            focus: true
            Layout.alignment: Qt.AlignRight
            onClicked: window.close()
        }
    }
}
