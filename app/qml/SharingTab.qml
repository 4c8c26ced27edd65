import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

ScrollView {
    id: tab
    required property HostView view
    readonly property var sharing: view.sharing
    readonly property var secure: view.remote.secure
    readonly property var preview: view.remote.preview
    contentWidth: availableWidth

    ColumnLayout {
        width: tab.availableWidth
        spacing: 14

        // Header
        ColumnLayout {
            Layout.margins: 16
            Layout.bottomMargin: 0
            spacing: 6
            Label {
                text: sharing.headline
                font.pixelSize: 22
                font.bold: true
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            RowLayout {
                spacing: 24
                ColumnLayout {
                    spacing: 0
                    Label { text: WindowTexts.yourComputer; opacity: 0.7; font.pixelSize: 11 }
                    SymbolLabel { iconName: "computer-symbolic"; text: view.computerName; Layout.fillWidth: false }
                }
                SymbolLabel {
                    objectName: "sharingStatus"
                    iconName: sharing.status.icon
                    text: sharing.status.text
                    color: sharing.status.active ? WindowColors.positive : WindowColors.quiet
                    Layout.fillWidth: false
                }
            }
        }

        ColumnLayout {
            Layout.margins: 16
            Layout.topMargin: 0
            spacing: 14

            ApprovalPrompt { view: tab.view; Layout.fillWidth: true }

            Card {
                objectName: "trustProblemCard"
                visible: view.trustProblem !== ""
                SymbolLabel {
                    iconName: "dialog-error-symbolic"
                    text: "This computer's identity could not be read"
                    color: WindowColors.negative
                    font.bold: true
                }
                Label {
                    objectName: "trustProblemText"
                    text: view.trustProblem + " " + WindowTexts.trustUnreadableHint
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "readTrustAgainButton"
                    text: "Try again"
                    icon.name: "view-refresh-symbolic"
                    highlighted: true
                    onClicked: view.readTrustAgain()
                }
            }

            Card {
                visible: sharing.setup.shown
                SymbolLabel { iconName: "dialog-warning-symbolic"; text: sharing.setup.title; font.bold: true }
                Label { text: sharing.setup.text; wrapMode: Text.Wrap; Layout.fillWidth: true }
                ActionButton {
                    text: "Review permissions"
                    icon.name: "dialog-warning-symbolic"
                    onClicked: view.page = 2 // the Settings page
                }
            }

            Card {
                RowLayout {
                    Label { text: sharing.displayLabel }
                    ComboBox {
                        objectName: "displayPicker"
                        Accessible.name: sharing.displayLabel
                        model: sharing.displayTitles
                        currentIndex: sharing.selectedDisplayIndex
                        enabled: !secure.connected
                        onActivated: (index) => sharing.chooseDisplay(index)
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        objectName: "refreshDisplaysButton"
                        icon.name: "view-refresh-symbolic"
                        display: AbstractButton.IconOnly
                        onClicked: view.refreshDisplays()
                        ToolTip.visible: hovered
                        ToolTip.text: "Refresh available displays"
                        Accessible.name: "Refresh displays"
                    }
                }
                Label {
                    visible: text !== ""
                    text: preview.errorMessage
                    color: WindowColors.negative
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    visible: text !== ""
                    text: preview.consentNotice
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                RowLayout {
                    SymbolLabel {
                        iconName: secure.connected ? "network-transmit-symbolic" : ""
                        text: sharing.preview.title
                        font.bold: true
                    }
                    SymbolLabel {
                        visible: sharing.preview.note !== ""
                        iconName: "security-high-symbolic"
                        text: sharing.preview.note
                        Layout.fillWidth: false
                    }
                }
                Rectangle {
                    color: WindowColors.screen
                    radius: 6
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.round(width * 9 / 16)
                    Layout.maximumHeight: 300
                    ImageItem {
                        objectName: "previewImage"
                        anchors.fill: parent
                        anchors.margins: 4
                        visible: sharing.preview.showImage
                        image: preview.image
                        // The preview is made at the size it is shown, not the display's.
                        onWidthChanged: preview.previewSize = Qt.size(width, height)
                        onHeightChanged: preview.previewSize = Qt.size(width, height)
                    }
                    ColumnLayout {
                        anchors.centerIn: parent
                        width: parent.width - 32
                        visible: sharing.preview.placeholder.shown
                        Label {
                            text: sharing.preview.placeholder.title
                            color: WindowColors.screenText
                            font.bold: true
                            horizontalAlignment: Text.AlignHCenter
                            Layout.fillWidth: true
                        }
                        Label {
                            text: sharing.preview.placeholder.text
                            color: WindowColors.screenText; opacity: 0.85
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            Layout.fillWidth: true
                        }
                    }
                }
                RowLayout {
                    ActionButton {
                        objectName: "previewButton"
                        text: "Preview display"
                        icon.name: "view-reveal-symbolic"
                        enabled: sharing.preview.canStart
                        onClicked: view.startPreview()
                    }
                    ActionButton {
                        text: "Stop preview"
                        enabled: sharing.preview.canStop
                        onClicked: view.stopPreview()
                    }
                }
            }

            Card {
                visible: !secure.connected
                SectionTitle { text: "Connect your device" }
                Label { visible: text !== ""; text: sharing.connectionStatus; opacity: 0.8 }
                RowLayout {
                    SymbolLabel { iconName: "insert-link-symbolic"; text: "Current Tailscale connection"; Layout.fillWidth: false }
                    Label { text: view.remote.address; font.family: "monospace" }
                }
                RowLayout {
                    ActionButton {
                        objectName: "addDeviceButton"
                        text: "Add device"
                        icon.name: "camera-photo-symbolic"
                        // The next step once sharing runs; before, starting it is.
                        highlighted: secure.listening
                        onClicked: view.openPairing()
                    }
                    ActionButton {
                        text: "Refresh"
                        icon.name: "view-refresh-symbolic"
                        onClicked: view.refreshTailnet()
                    }
                }
            }

            Card {
                visible: secure.connected
                RowLayout {
                    SymbolLabel { iconName: "phone-symbolic"; text: "Connected device"; font.bold: true; Layout.fillWidth: false }
                    SymbolLabel { iconName: "changes-prevent-symbolic"; text: "Encrypted"; color: WindowColors.positive; Layout.fillWidth: false }
                }
                Label { objectName: "connectedDevice"; text: sharing.connectedDevice; font.family: "monospace" }
                SymbolLabel { objectName: "controlLine"; iconName: sharing.control.icon; text: sharing.control.text }
                RowLayout {
                    ActionButton {
                        objectName: "controlButton"
                        text: sharing.control.buttonText
                        enabled: sharing.control.buttonEnabled
                        onClicked: view.controlButtonPressed()
                    }
                    ActionButton {
                        objectName: "endSessionButton"
                        text: "End session"
                        onClicked: view.endSession()
                    }
                }
                Label {
                    text: "Device permissions are remembered. Manage them in Devices."
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }
}
