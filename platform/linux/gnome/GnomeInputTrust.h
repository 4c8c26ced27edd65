#pragma once

#include "platform/AccessibilityTrust.h"
#include "platform/linux/GLibHandles.h"

#include <QObject>

// Remote input on a GNOME Wayland desktop is allowed when mutter's
// RemoteDesktop interface answers and offers both a keyboard and a pointer.
// The answer is read when this is made, again without waiting whenever mutter
// takes the interface's name on the bus and whenever a capture session begins
// (reload), and kept: each question is answered at once, without asking mutter.
// While the name has no owner, input is not trusted; a later read that fails
// keeps the last answer.
//
// Main thread only. Uses the bus connection without owning it; it must outlive this object.
class GnomeInputTrust final : public QObject, public AccessibilityTrust {
    Q_OBJECT

public:
    explicit GnomeInputTrust(GDBusConnection* connection, QObject* parent = nullptr);
    ~GnomeInputTrust() override;

    DesktopBackend desktop() const override { return DesktopBackend::gnomeWayland; }
    bool isTrusted() override { return m_trusted; }

    // Reads mutter's answer again; the latest read wins, an earlier one's reply is dropped.
    void reload();

private:
    static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);

    GDBusConnection* m_connection;
    GCancellableHandle m_cancellable;
    guint m_subscription = 0;
    bool m_trusted = false;
    // The read whose reply counts; an owner change starts a new one.
    quint64 m_generation = 0;
};
