import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessal

ScrollView {
    id: tab
    required property HostView view
    readonly property var settings: view.settings
    readonly property var remote: view.remote
    readonly property var permissions: view.permissions
    contentWidth: availableWidth

    component PermissionBlock: ColumnLayout {
        required property var row
        signal requested()
        RowLayout {
            Label { text: row.title; font.bold: true; Layout.fillWidth: true }
            SymbolLabel {
                iconName: row.icon
                text: row.status
                color: row.allowed ? WindowColors.positive : WindowColors.quiet
                Layout.fillWidth: false
            }
            ActionButton { visible: !row.allowed; text: "Request access"; onClicked: parent.parent.requested() }
        }
        Label { text: row.text; opacity: 0.8; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }

    ColumnLayout {
        width: tab.availableWidth - 32
        x: 16
        y: 16
        spacing: 14

        Card {
            SectionTitle { text: "Permissions" }
            PermissionBlock { row: settings.screenRecording; onRequested: permissions.requestScreenRecording() }
            PermissionBlock { row: settings.accessibility; onRequested: permissions.requestAccessibility() }
            ActionButton { text: "Refresh permission status"; onClicked: permissions.recheck() }
            Label { text: settings.permissionsNote; opacity: 0.7; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }

        Card {
            SectionTitle { text: "At login" }
            Switch {
                objectName: "startAtLoginSwitch"
                text: "Start Tessal Host and share when you log in"
                checked: settings.startAtLogin
                onToggled: {
                    settings.setStartAtLogin(checked)
                    checked = Qt.binding(() => settings.startAtLogin)
                }
            }
            Label {
                visible: settings.startAtLoginError !== ""
                text: settings.startAtLoginError
                color: WindowColors.negative
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "startAtLoginNote"
                visible: settings.startAtLoginNote !== ""
                text: settings.startAtLoginNote
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Card {
            SectionTitle { text: "Connection" }
            Switch {
                objectName: "automaticAddressSwitch"
                text: "Use current Tailscale address automatically"
                checked: remote.automaticAddress
                enabled: settings.addressModeChangeable
                onToggled: {
                    view.setAutomaticAddress(checked)
                    checked = Qt.binding(() => remote.automaticAddress)
                }
            }
            Label { visible: remote.automaticAddress; text: remote.discovery.status; wrapMode: Text.Wrap; Layout.fillWidth: true }
            FactRow {
                visible: remote.automaticAddress && remote.discovery.current
                name: "Listening address"
                value: remote.address
            }
            RowLayout {
                visible: !remote.automaticAddress
                Label { text: "Manual private address"; Layout.preferredWidth: 160 }
                TextField {
                    objectName: "manualAddressField"
                    placeholderText: "Manual private address"
                    text: remote.address
                    enabled: settings.addressModeChangeable
                    onTextEdited: view.setManualAddress(text)
                    Layout.fillWidth: true
                }
            }
            FactRow { name: "Port"; value: "48223" }
            SymbolLabel { iconName: "security-high-symbolic"; text: "Host identity"; font.bold: true }
            TextEdit {
                text: remote.secure.identityFingerprint
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                color: palette.windowText
                wrapMode: TextEdit.WrapAnywhere
                Layout.fillWidth: true
            }
        }

        Card {
            SectionTitle { text: "Advanced" }
            Label { text: "Connection diagnostics"; font.bold: true }
            Label { text: "Simulator listener" }
            Label {
                text: "Loopback only. Unauthenticated hello; no screen or input data. Stop when finished."
                opacity: 0.8
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label { text: view.diagnostic.status; font.family: "monospace" }
            RowLayout {
                ActionButton { text: "Start local listener"; onClicked: view.startLocalListener() }
                ActionButton { text: "Stop listener"; enabled: view.diagnostic.active; onClicked: view.stopLocalListener() }
            }
            Label { text: "Video"; font.bold: true }
            FactRow { name: "Capture"; value: settings.captureSize }
            FactRow { name: "Encoded FPS"; value: settings.encodedFramesPerSecond }
            FactRow { name: "Quality limit"; value: settings.qualityLimit }
            FactRow { name: "Input received"; value: remote.inputMessagesReceived }
            FactRow { name: "Input accepted"; value: remote.inputCommandsAccepted }
            FactRow { name: "Input status"; value: remote.inputStatus }
            Label {
                text: "Capture targets 60 FPS. Actual delivery depends on the display, encoder, and connection."
                opacity: 0.7
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Card {
            SectionTitle { text: "Support" }
            RowLayout {
                ActionButton { text: "Setup and support"; icon.name: "web-browser-symbolic"; onClicked: Qt.openUrlExternally(settings.supportPage) }
                ActionButton { text: "Privacy policy"; icon.name: "web-browser-symbolic"; onClicked: Qt.openUrlExternally(settings.privacyPolicyPage) }
                ActionButton { text: "Contact support"; icon.name: "mail-unread-symbolic"; onClicked: Qt.openUrlExternally(settings.supportMail) }
            }
            Label { text: settings.version; opacity: 0.8 }
        }
        Item { implicitHeight: 16 }
    }
}
