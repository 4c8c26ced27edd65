#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>

class HostSession;

// What the Devices page shows: the approved devices with their state and
// access, and the devices of the tailnet as Tailscale last reported them.
// Rows are lists of maps for the page's repeaters; each property notifies
// only when its value changed.
//
// Main thread only. Reads the host, which outlives it.
class DeviceList : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList approved READ approved NOTIFY approvedChanged)
    Q_PROPERTY(QString localName READ localName NOTIFY tailnetChanged)
    Q_PROPERTY(QVariantList peers READ peers NOTIFY tailnetChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY tailnetChanged)
    Q_PROPERTY(QString emptyTailnetText READ emptyTailnetText NOTIFY tailnetChanged)

public:
    // The time format of the "updated" caption.
    using TimeFormatter = QString (*)(const QDateTime& time);

    explicit DeviceList(HostSession* remote, TimeFormatter formatTime = &shortLocalTime, QObject* parent = nullptr);

    static QString shortLocalTime(const QDateTime& time);

    // Each row: fingerprint, title ("Device " and 12 characters), icon, state
    // ("Connected" or "Approved"), stateIcon, access ("View and control" or
    // "View only"), control (whether it may control).
    QVariantList approved() const { return m_approved; }
    // This computer's name in the tailnet; empty without a directory.
    QString localName() const { return m_localName; }
    // Each row: name, icon (phone, tablet or computer), state ("Online in Tailscale", "Offline in
    // Tailscale", or "Status unavailable" while the directory is not current).
    QVariantList peers() const { return m_peers; }
    // "Last known devices · updated " and the time, while the directory is from an earlier refresh.
    QString caption() const { return m_caption; }
    // Shown instead of the rows when a directory lists no other device.
    QString emptyTailnetText() const { return m_emptyTailnetText; }

Q_SIGNALS:
    void approvedChanged();
    void tailnetChanged();

private:
    void updateApproved();
    void updateTailnet();

    HostSession* m_remote;
    TimeFormatter m_formatTime;
    QVariantList m_approved;
    QString m_localName;
    QVariantList m_peers;
    QString m_caption;
    QString m_emptyTailnetText;
};
