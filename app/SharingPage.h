#pragma once

#include "app/SharingDecision.h"

#include <QObject>
#include <QStringList>

class HostPermissions;
class HostSession;

// What the toolbar and the Sharing page show, kept current from the host's
// observable state: every input's change recomputes the decisions of
// SharingDecision, and each property notifies only when its value changed.
//
// Main thread only. Reads the host and the permissions, which outlive it.
class SharingPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(SharingButton button READ button NOTIFY buttonChanged)
    Q_PROPERTY(SharingStatusLabel status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString headline READ headline NOTIFY headlineChanged)
    Q_PROPERTY(TitledCard setup READ setup NOTIFY setupChanged)
    Q_PROPERTY(QString displayLabel READ displayLabel NOTIFY displayLabelChanged)
    Q_PROPERTY(QStringList displayTitles READ displayTitles NOTIFY displayTitlesChanged)
    Q_PROPERTY(int selectedDisplayIndex READ selectedDisplayIndex NOTIFY selectedDisplayIndexChanged)
    Q_PROPERTY(PreviewBlock preview READ preview NOTIFY previewChanged)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(QString connectedDevice READ connectedDevice NOTIFY connectedDeviceChanged)
    Q_PROPERTY(ControlLine control READ control NOTIFY controlChanged)

public:
    SharingPage(HostSession* remote, HostPermissions* permissions, QObject* parent = nullptr);

    SharingButton button() const { return m_button; }
    SharingStatusLabel status() const { return m_status; }
    QString headline() const { return m_headline; }
    TitledCard setup() const { return m_setup; }
    // "Display", or "Shared display" while a device watches.
    QString displayLabel() const { return m_displayLabel; }
    QStringList displayTitles() const { return m_displayTitles; }
    // -1 when no display is chosen.
    int selectedDisplayIndex() const { return m_selectedDisplayIndex; }
    PreviewBlock preview() const { return m_preview; }
    QString connectionStatus() const { return m_connectionStatus; }
    // "Device " and the connected fingerprint's beginning; empty when none is connected.
    QString connectedDevice() const { return m_connectedDevice; }
    ControlLine control() const { return m_control; }

    // Chooses the display at `index` of displayTitles.
    Q_INVOKABLE void chooseDisplay(int index);

Q_SIGNALS:
    void buttonChanged();
    void statusChanged();
    void headlineChanged();
    void setupChanged();
    void displayLabelChanged();
    void displayTitlesChanged();
    void selectedDisplayIndexChanged();
    void previewChanged();
    void connectionStatusChanged();
    void connectedDeviceChanged();
    void controlChanged();

private:
    void update();

    HostSession* m_remote;
    HostPermissions* m_permissions;
    SharingButton m_button;
    SharingStatusLabel m_status;
    QString m_headline;
    TitledCard m_setup;
    QString m_displayLabel;
    QStringList m_displayTitles;
    int m_selectedDisplayIndex = -1;
    PreviewBlock m_preview;
    QString m_connectionStatus;
    QString m_connectedDevice;
    ControlLine m_control;
};
