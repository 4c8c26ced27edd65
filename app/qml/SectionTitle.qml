import QtQuick
import QtQuick.Controls

Label {
    font.bold: true
    font.pixelSize: 15
}
