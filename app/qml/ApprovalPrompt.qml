import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

// The decision on a device that proved the pairing code.
Card {
    required property HostView view
    visible: view.pairing.approvalPending

    SymbolLabel {
        iconName: "dialog-question-symbolic"
        text: "A device wants to connect"
        font.bold: true
    }
    Label {
        text: "This device scanned your current pairing code. Approve it only if you just scanned the code on your device."
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Label { text: "Device identity"; opacity: 0.7 }
    TextEdit {
        text: view.remote.secure.pendingFingerprint
        readOnly: true
        selectByMouse: true
        font.family: "monospace"
        wrapMode: TextEdit.WrapAnywhere
        color: palette.windowText
        Layout.fillWidth: true
    }
    RowLayout {
        ActionButton {
            objectName: "approveControlButton"
            // "&&" shows one ampersand; a single one would mark a shortcut key.
            text: "Approve && allow control"
            highlighted: true
            onClicked: view.approvePending(true)
        }
        ActionButton {
            objectName: "approveViewButton"
            text: "Approve view only"
            onClicked: view.approvePending(false)
        }
        ActionButton {
            objectName: "rejectButton"
            text: "Reject"
            onClicked: view.rejectPending()
        }
    }
}
