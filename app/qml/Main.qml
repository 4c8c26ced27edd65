import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

ApplicationWindow {
    id: window
    required property HostView view
    // In the order of HostView's pages.
    readonly property var pages: [
        { title: "Sharing", icon: "video-display-symbolic" },
        { title: "Devices", icon: "phone-symbolic" },
        { title: "Settings", icon: "emblem-system-symbolic" }
    ]

    title: "Tessal Host"
    width: 1040
    height: 780
    minimumWidth: 820
    minimumHeight: 600
    visible: true

    onClosing: view.windowClosed()
    Component.onCompleted: view.windowShown()

    // Our own colours take the shade of the palette the window draws with.
    Binding {
        target: WindowColors
        property: "dark"
        value: window.palette.window.hslLightness < 0.5
    }

    SplitView {
        anchors.fill: parent

        Pane {
            objectName: "sidebar"
            SplitView.preferredWidth: 210
            SplitView.minimumWidth: 170
            padding: 0
            background: Rectangle { color: palette.base }
            ColumnLayout {
                anchors.fill: parent
                spacing: 4
                Label {
                    text: "Tessal"
                    font.pixelSize: 20
                    font.bold: true
                    Layout.margins: 16
                    Accessible.ignored: true
                }
                Repeater {
                    model: window.pages
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "page" + modelData.title
                        text: modelData.title
                        icon.name: modelData.icon
                        icon.color: highlighted ? palette.highlightedText : palette.windowText
                        highlighted: window.view.page === index
                        background: Rectangle {
                            color: parent.highlighted ? palette.highlight : "transparent"
                            border.color: parent.visualFocus ? palette.highlight : "transparent"
                            radius: 4
                        }
                        Layout.leftMargin: 8
                        Layout.rightMargin: 8
                        // Reached with Tab like every other control.
                        focusPolicy: Qt.StrongFocus
                        onClicked: window.view.page = index
                        Layout.fillWidth: true
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }

        ColumnLayout {
            spacing: 0
            ToolBar {
                objectName: "toolbar"
                topPadding: 6
                bottomPadding: 6
                Layout.fillWidth: true
                RowLayout {
                    anchors.fill: parent
                    Label {
                        text: window.pages[window.view.page].title
                        font.pixelSize: 16
                        font.bold: true
                        Layout.leftMargin: 12
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        objectName: "sharingButton"
                        text: window.view.sharing.button.text
                        icon.name: window.view.sharing.button.icon
                        // Starting is the page's main action; stopping is not.
                        highlighted: !window.view.remote.secure.listening
                        enabled: window.view.sharing.button.enabled
                        onClicked: window.view.toggleSharing()
                        ToolTip.visible: hovered && ToolTip.text !== ""
                        ToolTip.text: window.view.sharing.button.help
                        Layout.rightMargin: 8
                    }
                }
            }
            StackLayout {
                currentIndex: window.view.page
                Layout.fillWidth: true
                Layout.fillHeight: true
                SharingTab { objectName: "sharingTab"; view: window.view }
                DevicesTab { objectName: "devicesTab"; view: window.view }
                SettingsTab { objectName: "settingsTab"; view: window.view }
            }
        }
    }

    PairingSheet { view: window.view }

    Dialog {
        id: revokeDialog
        objectName: "revokeDialog"
        title: "Revoke this device?"
        modal: true
        Overlay.modal: Dimmer {}
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 460
        Label {
            text: "Its current session will end. It must be approved again before reconnecting."
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ActionButton {
                objectName: "revokeConfirmButton"
                text: "Revoke device"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { window.view.confirmRevoke(); revokeDialog.close() }
            }
            ActionButton {
                objectName: "revokeCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onClosed: window.view.dismissRevoke()
    }

    Dialog {
        id: controlDialog
        objectName: "controlDialog"
        title: "Allow control for this device?"
        modal: true
        Overlay.modal: Dimmer {}
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 460
        Label {
            text: WindowTexts.allowControlMessage
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ActionButton {
                objectName: "controlConfirmButton"
                text: "Allow and remember control"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            ActionButton {
                objectName: "controlCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: window.view.confirmControl()
        onClosed: window.view.dismissControl()
    }

    Dialog {
        id: permissionAlert
        objectName: "permissionAlert"
        title: "Device permission could not be saved"
        modal: true
        Overlay.modal: Dimmer {}
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 460
        Label {
            objectName: "permissionAlertMessage"
            text: window.view.permissionAlertMessage
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ActionButton {
                objectName: "permissionAlertOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onClosed: window.view.dismissPermissionError()
    }

    Connections {
        target: window.view
        function onRevokeFingerprintChanged() {
            if (window.view.revokeFingerprint !== "")
                revokeDialog.open()
        }
        function onControlFingerprintChanged() {
            if (window.view.controlFingerprint !== "")
                controlDialog.open()
        }
        function onPermissionErrorChanged() {
            if (window.view.permissionAlertShown)
                permissionAlert.open()
        }
    }
}
