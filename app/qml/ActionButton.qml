import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// The window's one kind of button. Its symbol takes the colour of its text,
// so it reads in light and dark alike; a highlighted one is the main action
// of its place, filled with the desktop's accent colour.
Button {
    id: button
    readonly property color face: highlighted ? palette.highlight : palette.button
    readonly property color ink: highlighted ? palette.highlightedText : palette.buttonText

    padding: 6
    leftPadding: display === AbstractButton.IconOnly ? padding : 12
    rightPadding: leftPadding
    icon.width: 16
    icon.height: 16
    icon.color: ink
    // A symbol alone makes a square button.
    implicitWidth: display === AbstractButton.IconOnly
                   ? implicitHeight
                   : Math.max(implicitBackgroundWidth + leftInset + rightInset,
                              implicitContentWidth + leftPadding + rightPadding)

    contentItem: IconLabel {
        spacing: button.spacing
        mirrored: button.mirrored
        display: button.display
        icon: button.icon
        text: button.text
        font: button.font
        color: button.ink
    }

    background: Rectangle {
        implicitWidth: 72
        implicitHeight: 30
        radius: 4
        // A flat one (a disclosure) shows its face only while pressed or hovered.
        visible: !button.flat || button.down || button.hovered || button.visualFocus
        opacity: button.enabled ? 1 : 0.55
        color: button.down || button.checked ? Qt.darker(button.face, 1.12)
             : button.hovered ? Qt.lighter(button.face, 1.06) : button.face
        border.width: button.visualFocus ? 2 : 1
        border.color: button.visualFocus ? (button.highlighted ? palette.highlightedText : palette.highlight)
                                         : Qt.darker(button.face, 1.25)
    }
}
