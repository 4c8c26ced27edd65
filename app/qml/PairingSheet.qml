import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

// "Add device": the expiring QR code a new device scans, and its approval.
Dialog {
    id: sheet
    required property HostView view
    readonly property var pairing: view.pairing
    readonly property var secure: view.remote.secure
    objectName: "pairingSheet"
    modal: true
    Overlay.modal: Dimmer {}
    // A click beside it must not send a device that waits for approval away.
    closePolicy: Popup.CloseOnEscape
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 620)
    height: Math.min(parent.height - 48, implicitHeight)
    padding: 20

    Connections {
        target: sheet.view
        function onShowIdentityChanged() {
            if (sheet.view.showIdentity)
                sheet.open()
            else
                sheet.close()
        }
    }
    onClosed: view.closePairing()

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 10

            SymbolLabel { iconName: "camera-photo-symbolic"; text: "Add device"; font.bold: true; font.pixelSize: 18 }
            Label {
                text: "On your device, open Tessal, tap Add computer, and scan this code. Keep this window open to approve the device."
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            ColumnLayout {
                visible: sheet.secure.pairingPayload !== ""
                Layout.alignment: Qt.AlignHCenter
                ImageItem {
                    objectName: "pairingCode"
                    image: sheet.view.pairingCode
                    smooth: false
                    Layout.preferredWidth: Math.min(implicitWidth, 360)
                    Layout.preferredHeight: Layout.preferredWidth
                    Layout.alignment: Qt.AlignHCenter
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Expiring Tessal pairing QR code"
                }
                Label {
                    objectName: "countdown"
                    text: sheet.pairing.countdown
                    font.family: "monospace"
                    font.pixelSize: 12
                    opacity: 0.7
                    Layout.alignment: Qt.AlignHCenter
                }
            }

            ApprovalPrompt { view: sheet.view; Layout.fillWidth: true }
            SymbolLabel {
                objectName: "pairingStatus"
                visible: sheet.pairing.statusText !== ""
                iconName: sheet.secure.connected ? "emblem-ok-symbolic" : ""
                color: sheet.secure.connected ? WindowColors.positive : palette.windowText
                text: sheet.pairing.statusText
            }

            RowLayout {
                ActionButton {
                    objectName: "refreshPairingCodeButton"
                    visible: sheet.secure.listening
                    text: "Refresh pairing code"
                    icon.name: "view-refresh-symbolic"
                    enabled: sheet.pairing.canRefresh
                    onClicked: sheet.view.refreshPairingCode()
                }
                ActionButton {
                    visible: !sheet.secure.listening
                    text: "Start sharing"
                    icon.name: "media-playback-start-symbolic"
                    highlighted: true
                    enabled: sheet.view.sharing.button.enabled
                    onClicked: sheet.view.toggleSharing()
                }
                ActionButton {
                    visible: !sheet.secure.listening && sheet.view.remote.automaticAddress
                             && !sheet.view.remote.discovery.current
                    text: "Refresh Tailscale"
                    onClicked: sheet.view.refreshTailnet()
                }
            }

            ActionButton {
                id: details
                text: "Advanced connection details"
                checkable: true
                flat: true
                icon.name: checked ? "pan-down-symbolic" : "pan-end-symbolic"
            }
            ColumnLayout {
                visible: details.checked
                Layout.fillWidth: true
                FactRow { name: WindowTexts.listeningAddressLabel; value: sheet.view.remote.address }
                FactRow { name: "Port"; value: "48223" }
                FactRow { name: "Status"; value: sheet.secure.status }
            }

            ActionButton {
                objectName: "doneButton"
                text: "Done"
                Layout.alignment: Qt.AlignRight
                onClicked: sheet.close()
            }
        }
    }
}
