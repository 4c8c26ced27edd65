import QtQuick
import Tessal

// Over the page while a sheet or a question is on top of it.
Rectangle {
    objectName: "pageDimmer"
    color: WindowColors.dimmer
}
