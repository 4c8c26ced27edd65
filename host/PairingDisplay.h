#pragma once

#include "identity/DeviceAccess.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>

class HostSession;

// The pairing code display ("Add device") as every front end shows it: whether
// it is open, the one status line under the code, the countdown, and the
// approval of a device that proved it read the code. It makes a code when it
// opens on a ready listener (and again when the listener becomes ready while
// it is open), never on a loopback address, and withdraws it when it closes,
// so a code never outlives the display.
//
// Main thread only. Reads the host's secure session; owns only its countdown
// timer.
class PairingDisplay : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY canRefreshChanged)
    Q_PROPERTY(bool approvalPending READ approvalPending NOTIFY approvalPendingChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(int secondsRemaining READ secondsRemaining NOTIFY countdownChanged)
    Q_PROPERTY(QString countdown READ countdown NOTIFY countdownChanged)

public:
    static constexpr std::chrono::seconds kCountdownPeriod{1};

    static inline const QString kHeading = QStringLiteral("Add device");
    static inline const QString kInstruction = QStringLiteral(
        "On your device, open Tessal, tap Add computer, and scan this code. Keep this window open to approve the "
        "device.");
    static inline const QString kApprovalTitle = QStringLiteral("A device wants to connect");
    static inline const QString kApprovalText = QStringLiteral(
        "This device scanned your current pairing code. Approve it only if you just scanned the code on your device.");
    static inline const QString kDeviceIdentity = QStringLiteral("Device identity");
    static inline const QString kApproveWithControl = QStringLiteral("Approve & allow control");
    static inline const QString kApproveViewOnly = QStringLiteral("Approve view only");
    static inline const QString kReject = QStringLiteral("Reject");

    using Clock = std::function<QDateTime()>;

    PairingDisplay(HostSession* host, QString computerName, Clock now = &QDateTime::currentDateTimeUtc,
                   QObject* parent = nullptr);

    // This computer's name for the code: the system's host name, or the
    // platform's fallback when it has none.
    static QString systemComputerName();
    // Whole seconds left, truncated, and never below 0.
    static int secondsLeft(const QDateTime& expiresAt, const QDateTime& now);
    // "Expires in N seconds".
    static QString countdownText(int seconds);

    bool isOpen() const { return m_isOpen; }
    // A code can be made: the listener is ready on an address another device can reach.
    bool canRefresh() const { return m_canRefresh; }
    // A device proved the code and waits for the user's decision.
    bool approvalPending() const { return m_approvalPending; }
    // The line under the code; empty while the code or the approval prompt is on show.
    QString statusText() const { return m_statusText; }
    // -1 while no code is on show.
    int secondsRemaining() const { return m_secondsRemaining; }
    QString countdown() const { return m_secondsRemaining < 0 ? QString() : countdownText(m_secondsRemaining); }

    void open();
    // Makes a fresh code, ending a pairing in progress; nothing while canRefresh is false.
    void refresh();
    // Withdraws the code; a device waiting for approval or proving the code is sent away.
    void close();

    void approve(DeviceAccess access);
    void reject();

Q_SIGNALS:
    void isOpenChanged();
    void canRefreshChanged();
    void approvalPendingChanged();
    void statusTextChanged();
    void countdownChanged();

private:
    void update();
    void listenerBecameReady();
    void tick();

    void setOpen(bool open);
    void setSecondsRemaining(int seconds);

    HostSession* m_host;
    const QString m_computerName;
    const Clock m_now;
    QTimer m_countdown;
    // Replaced at every open and close: a queued code request of an earlier
    // opening does nothing.
    QUuid m_openingID = QUuid::createUuid();
    bool m_isOpen = false;
    bool m_canRefresh = false;
    bool m_approvalPending = false;
    QString m_statusText;
    int m_secondsRemaining = -1;
};
