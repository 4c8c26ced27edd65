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
                            Label { objectName: "deviceTitle"; text: modelData.title; font.family: "monospace"; font.bold: true }
                            SymbolLabel {
                                iconName: modelData.stateIcon
                                text: modelData.state
                                color: modelData.state === "Connected" ? "#2e9d3a" : palette.windowText
                                Layout.fillWidth: false
                            }
                            Label { text: modelData.access; opacity: 0.8; Layout.fillWidth: true }
                        }
                        RowLayout {
                            Button {
                                objectName: "viewOnlyButton"
                                text: "View only"
                                enabled: modelData.control
                                onClicked: view.setViewOnly(modelData.fingerprint)
                            }
                            Button {
                                objectName: "allowControlButton"
                                text: "Allow control"
                                enabled: !modelData.control
                                onClicked: view.requestControl(modelData.fingerprint)
                            }
                            Button {
                                objectName: "revokeButton"
                                text: "Revoke"
                                onClicked: view.requestRevoke(modelData.fingerprint)
                            }
                            Button {
                                text: "Copy fingerprint"
                                icon.name: "edit-copy-symbolic"
                                onClicked: view.copyFingerprint(modelData.fingerprint)
                            }
                        }
                    }
                }
            }
            ColumnLayout {
                visible: devices.approved.length === 0
                SymbolLabel { iconName: "security-high-symbolic"; text: "No approved devices"; font.bold: true }
                Label { text: WindowTexts.noApprovedDevicesHint; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            Button {
                text: "Add device"
                icon.name: "camera-photo-symbolic"
                onClicked: view.openPairing()
            }
        }

        Card {
            SectionTitle { text: "Your devices" }
            Label { text: WindowTexts.findDevicesHint; wrapMode: Text.Wrap; opacity: 0.8; Layout.fillWidth: true }
            RowLayout {
                SymbolLabel { iconName: "network-workgroup-symbolic"; text: "Tailscale"; font.bold: true; Layout.fillWidth: false }
                Label { text: discovery.status; Layout.fillWidth: true; wrapMode: Text.Wrap }
                Button {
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
                    SymbolLabel { iconName: modelData.icon; text: modelData.name; Layout.preferredWidth: 240; Layout.fillWidth: false }
                    Label {
                        text: modelData.state
                        color: modelData.online ? "#2e9d3a" : "#7a7a7a"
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
