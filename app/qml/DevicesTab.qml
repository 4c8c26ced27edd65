import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

ScrollView {
    id: tab
    required property HostView view
    readonly property var devices: view.devices
    readonly property var discovery: view.remote.discovery
    contentWidth: availableWidth

    ColumnLayout {
        width: tab.availableWidth - 32
        x: 16
        y: 16
        spacing: 14

        Card {
            SectionTitle { text: "Approved for Tessal" }
            Label {
                text: "Approval is tied to the device’s cryptographic identity. Being on your tailnet does not grant Tessal access."
                wrapMode: Text.Wrap
                opacity: 0.8
                Layout.fillWidth: true
            }
            Repeater {
                model: devices.approved
                delegate: Frame {
                    required property var modelData
                    objectName: "approvedRow"
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        RowLayout {
                            spacing: 8
                            SymbolLabel { objectName: "deviceIcon"; iconName: modelData.icon; Layout.fillWidth: false }
                            Label { objectName: "deviceTitle"; text: modelData.title; font.family: "monospace"; font.bold: true }
                            SymbolLabel {
                                iconName: modelData.stateIcon
                                text: modelData.state
                                color: modelData.state === "Connected" ? WindowColors.positive : palette.windowText
                                Layout.fillWidth: false
                            }
                            Label { text: modelData.access; opacity: 0.8; Layout.fillWidth: true }
                        }
                        RowLayout {
                            ActionButton {
                                objectName: "viewOnlyButton"
                                text: "View only"
                                enabled: modelData.control
                                onClicked: view.setViewOnly(modelData.fingerprint)
                            }
                            ActionButton {
                                objectName: "allowControlButton"
                                text: "Allow control"
                                enabled: !modelData.control
                                onClicked: view.requestControl(modelData.fingerprint)
                            }
                            ActionButton {
                                objectName: "revokeButton"
                                text: "Revoke"
                                onClicked: view.requestRevoke(modelData.fingerprint)
                            }
                            ActionButton {
                                text: "Copy fingerprint"
                                icon.name: "edit-copy-symbolic"
                                onClicked: view.copyFingerprint(modelData.fingerprint)
                            }
                        }
                    }
                }
            }
            ColumnLayout {
                objectName: "noApprovedDevices"
                visible: devices.approved.length === 0
                spacing: 4
                SymbolLabel { iconName: "security-high-symbolic"; text: "No approved devices"; font.bold: true }
                Label { text: WindowTexts.noApprovedDevicesHint; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            ActionButton {
                objectName: "devicesAddDeviceButton"
                text: "Add device"
                icon.name: "camera-photo-symbolic"
                // With nothing approved, adding one is what to do next.
                highlighted: devices.approved.length === 0
                onClicked: view.openPairing()
            }
        }

        Card {
            SectionTitle { text: "Your devices" }
            Label { text: WindowTexts.findDevicesHint; wrapMode: Text.Wrap; opacity: 0.8; Layout.fillWidth: true }
            RowLayout {
                SymbolLabel { iconName: "network-workgroup-symbolic"; text: "Tailscale"; font.bold: true; Layout.fillWidth: false }
                // Without an identity the tailnet is not read: say why instead of "Checking".
                Label {
                    objectName: "tailnetStatusText"
                    text: view.trustProblem !== "" ? view.trustProblem : discovery.status
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    text: "Refresh"
                    icon.name: "view-refresh-symbolic"
                    onClicked: view.refreshTailnet()
                }
            }
            FactRow { visible: devices.localName !== ""; name: WindowTexts.thisComputer; value: devices.localName }
            Repeater {
                model: devices.peers
                delegate: RowLayout {
                    required property var modelData
                    objectName: "peerRow"
                    SymbolLabel { objectName: "peerName"; iconName: modelData.icon; text: modelData.name; Layout.preferredWidth: 240; Layout.fillWidth: false }
                    Label {
                        text: modelData.state
                        color: modelData.online ? WindowColors.positive : WindowColors.quiet
                    }
                }
            }
            SymbolLabel { visible: devices.caption !== ""; iconName: "alarm-symbolic"; text: devices.caption; opacity: 0.8 }
            Label {
                visible: text !== ""
                text: devices.emptyTailnetText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Item { implicitHeight: 16 }
    }
}
