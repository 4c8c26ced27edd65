import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A name and its value on one line.
RowLayout {
    property alias name: nameLabel.text
    property alias value: valueLabel.text
    Layout.fillWidth: true

    Label { id: nameLabel; opacity: 0.7; Layout.preferredWidth: 160 }
    Label { id: valueLabel; Layout.fillWidth: true; wrapMode: Text.WrapAnywhere }
}
