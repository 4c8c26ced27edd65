#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// One call of the desktop portal that answers through a Request object: the
// Response is subscribed to before the call is made, and waited for at most
// `timeout`. A response other than success ends it with a text that says what
// the user must allow; a refused call, a wait that ran out and a portal that
// left the bus end it with their own.
//
// Main thread only. It belongs to `owner`: once the owner is gone nothing is
// reported. It deletes itself once it has reported.
class PortalRequest final : public QObject {
    Q_OBJECT

public:
    // The results vardict of a successful response.
    using Done = std::function<void(const Result<GVariantHandle>& results)>;
    // Makes the call's parameters around its options, which already hold the handle_token.
    using Parameters = std::function<GVariant*(GVariantBuilder* options)>;

    static constexpr quint32 kSuccess = 0;
    static constexpr quint32 kCancelled = 1;

    static void send(GDBusConnection* connection, const char* interface, const char* method,
                     const Parameters& parameters, std::chrono::milliseconds timeout, QObject* owner, Done done);
    ~PortalRequest() override;

    // A handle token no other call of this process uses.
    static QString newToken();
    // What a response code says to the user.
    static QString responseText(quint32 code);

private:
    PortalRequest(GDBusConnection* connection, std::chrono::milliseconds timeout, QObject* owner, Done done);
    void finish(const Result<GVariantHandle>& results);
    void closeRequest();

    static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self);

    GDBusConnection* m_connection;
    GCancellableHandle m_cancellable;
    QString m_path;
    guint m_subscription = 0;
    QTimer m_timer;
    Done m_done;
};
