/*
 * Makes a portal method call and turns its later Response signal into one callback. send() works
 * out the request's object path from a fresh token, subscribes there, then calls the method and
 * starts the wait. A response, a refused call and a timeout all meet in finish(), where the first
 * to arrive takes m_done and the others find it empty. An object destroyed while m_done is still
 * set asks the portal to close the request and reports nothing.
 */
#include "platform/linux/portal/PortalRequest.h"

#include "platform/linux/portal/PortalBus.h"

#include <QPointer>
#include <QRandomGenerator>

using namespace PortalBus;

QString PortalRequest::newToken()
{
    // Sixteen hex digits, padded with zeros: the number 255 gives tessal00000000000000ff. Letters
    // and digits alone keep the token valid as an element of an object path.
    return QStringLiteral("tessal%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

void PortalRequest::send(GDBusConnection* connection, const char* interface, const char* method,
                         const Parameters& parameters, std::chrono::milliseconds timeout, QObject* owner, Done done)
{
    auto* request = new PortalRequest(connection, timeout, owner, std::move(done));
    const QString token = newToken();
    request->m_path = requestPath(connection, token);
    // The path is predicted from the token because a response may be sent before the reply to the
    // call arrives; subscribing afterwards could miss it.
    request->m_subscription = g_dbus_connection_signal_subscribe(
        connection, kDesktopName, kRequestInterface, "Response", qPrintable(request->m_path), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalRequest::onResponse, request, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.toUtf8().constData()));
    // The reply matters only when it is an error; otherwise the Response signal or the timer ends
    // the request. The QPointer covers a reply that comes after the request is gone.
    callAsync(connection, kDesktopName, kDesktopPath, interface, method, parameters(&options), G_VARIANT_TYPE("(o)"),
              request->m_cancellable.get(), [self = QPointer(request)](Reply reply) {
                  if (!self)
                      return;
                  if (!reply.ok()) {
                      self->finish(TessalError{QStringLiteral("The desktop portal refused to share the screen: ")
                                               + reply.error().description()});
                  }
              },
              // A portal that does not answer the call is told by the wait for its response.
              timeout + kCallTimeout);
    request->m_timer.start();
}

PortalRequest::PortalRequest(GDBusConnection* connection, std::chrono::milliseconds timeout, QObject* owner,
                             Done done)
    : QObject(owner)
    , m_connection(connection)
    , m_cancellable(g_cancellable_new())
    , m_done(std::move(done))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(timeout);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        closeRequest();
        finish(TessalError{QStringLiteral("The desktop portal did not answer in time.")});
    });
}

PortalRequest::~PortalRequest()
{
    // Given up while the portal may be asking the user: its question goes too.
    if (m_done)
        closeRequest();
    g_cancellable_cancel(m_cancellable.get());
    // onResponse gets this object as a raw pointer, so the subscription must not outlive it;
    // finish() leaves 0 here when it has already unsubscribed.
    if (m_subscription != 0)
        g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
}

QString PortalRequest::responseText(quint32 code)
{
    if (code == kCancelled)
        return QStringLiteral("Screen sharing was declined on this computer. Allow Tessal Host to share the screen "
                              "and use the pointer and keyboard when the desktop asks.");
    return QStringLiteral("The desktop did not allow screen sharing. Allow Tessal Host to share the screen in the "
                          "desktop's settings, then try again.");
}

// Runs once: the subscription and the wait end here, and the object goes.
void PortalRequest::finish(const Result<GVariantHandle>& results)
{
    if (!m_done)
        return;
    m_timer.stop();
    g_cancellable_cancel(m_cancellable.get());
    if (m_subscription != 0)
        g_dbus_connection_signal_unsubscribe(m_connection, std::exchange(m_subscription, 0));
    // Emptied before the callback runs, so a second ending or the destructor sees a finished
    // request. The callback comes last and may delete this object, as PortalSession does when a
    // failed step calls stop(); no member may be used after it.
    Done done = std::exchange(m_done, nullptr);
    deleteLater();
    done(results);
}

// A wait that ran out takes the portal's dialog away too.
void PortalRequest::closeRequest()
{
    g_dbus_connection_call(m_connection, kDesktopName, qPrintable(m_path), kRequestInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kCallTimeout.count()), nullptr, nullptr,
                           nullptr);
}

// Signal callbacks run on the main thread and only while subscribed.
void PortalRequest::onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self)
{
    auto* request = static_cast<PortalRequest*>(self);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        request->finish(TessalError{QStringLiteral("The desktop portal gave an answer Tessal cannot read.")});
        return;
    }
    guint32 code = 0;
    GVariant* results = nullptr;
    // The @ hands over a new reference to the vardict, which owned releases on the refusal path
    // too.
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    GVariantHandle owned(results);
    if (code != kSuccess) {
        request->finish(TessalError{responseText(code)});
        return;
    }
    request->finish(std::move(owned));
}
