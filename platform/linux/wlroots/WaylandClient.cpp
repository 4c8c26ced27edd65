/*
 * Holds one connection to the compositor, records its globals, gathers what each output says about
 * itself, and waits for events with a time limit and an optional wake descriptor. connect() needs
 * two round trips: the first announces the globals and binds the outputs, the second brings in
 * their descriptions. Listener callbacks run inside dispatch() on the calling thread and fill the
 * records that outputs(), offers() and bind() read without a lock, so a client must not be used
 * from two threads at once.
 */
#include "platform/linux/wlroots/WaylandClient.h"

#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// wl_output 4 names its outputs; xdg_output 2 does the same for older ones.
constexpr quint32 kOutputVersion = 4;
constexpr quint32 kXdgOutputVersion = 3;

// A negative timeout would make poll() wait without end, so it becomes 0. A long one is cut,
// 150,000 to 60,000 for instance, and the caller's loop then looks at its own deadline again.
int milliseconds(std::chrono::milliseconds duration)
{
    return int(std::clamp<qint64>(duration.count(), 0, 60'000));
}

} // namespace

// The listeners hold its address, so it lives behind a unique_ptr and stays put when the vector
// grows.
struct WaylandClient::Output {
    wl_output* handle = nullptr;
    zxdg_output_v1* logical = nullptr;
    WaylandOutput description;
    // Set by the done event, or by connect() for an output too old to send one.
    bool complete = false;

    ~Output()
    {
        // The logical output extends the wl_output, so it goes first.
        if (logical)
            zxdg_output_v1_destroy(logical);
        if (handle) {
            // Release tells the compositor that the output is no longer used; before that request
            // existed, only the local proxy could be destroyed.
            if (wl_output_get_version(handle) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(handle);
            else
                wl_output_destroy(handle);
        }
    }
};


WaylandOutput& WaylandClient::described(void* output)
{
    return static_cast<Output*>(output)->description;
}

QString WaylandClient::lostText()
{
    return QStringLiteral("The connection to the compositor was lost.");
}

QString WaylandClient::noAnswerText()
{
    return QStringLiteral("The compositor stopped answering.");
}

Result<std::unique_ptr<WaylandClient>> WaylandClient::connect(int wakeFd)
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return TessalError{QStringLiteral("The Wayland compositor cannot be reached (WAYLAND_DISPLAY).")};
    // The client owns the display from here, so the early returns below also disconnect it.
    std::unique_ptr<WaylandClient> client(new WaylandClient(display));
    // The globals first, then what the outputs bound among them say.
    if (auto answered = client->roundtrip(kAnswerLimit, wakeFd); !answered.ok())
        return answered.error();
    // Catches outputs announced before the xdg output manager, which addGlobal() could not
    // describe yet. The second round trip waits for their answers.
    for (const auto& output : client->m_outputs)
        client->describeLogically(*output);
    if (auto answered = client->roundtrip(kAnswerLimit, wakeFd); !answered.ok())
        return answered.error();
    // Such an output never sends done, so after two round trips it is taken as fully described.
    for (const auto& output : client->m_outputs)
        output->complete = output->complete || wl_output_get_version(output->handle) < WL_OUTPUT_DONE_SINCE_VERSION;
    return client;
}

WaylandClient::WaylandClient(wl_display* display)
    : m_display(display)
{
    static const wl_registry_listener listener = {
        .global = [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
            static_cast<WaylandClient*>(data)->addGlobal(name, interface, version);
        },
        .global_remove = [](void* data, wl_registry*, uint32_t name) {
            static_cast<WaylandClient*>(data)->removeGlobal(name);
        },
    };
    // Only registers the listener; no global is known until the first dispatch.
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &listener, this);
}

// Proxies must be destroyed while their display exists, so disconnecting comes last.
WaylandClient::~WaylandClient()
{
    m_outputs.clear();
    if (m_xdgOutputs)
        zxdg_output_manager_v1_destroy(m_xdgOutputs);
    wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

bool WaylandClient::lost() const
{
    // A display error is fatal and stays set in libwayland, so a lost connection never recovers.
    return wl_display_get_error(m_display) != 0;
}

void WaylandClient::addGlobal(quint32 name, const char* interface, quint32 version)
{
    // Every global is recorded, bound here or not, so that offers() and bind() can answer for it
    // later.
    m_globals[name] = Global{QString::fromUtf8(interface), version};
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        static const wl_output_listener listener = {
            .geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char* make,
                           const char* model, int32_t transform) {
                described(data).position = QPoint(x, y);
                described(data).transform = transform;
                described(data).make = QString::fromUtf8(make);
                described(data).model = QString::fromUtf8(model);
            },
            .mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
                // An output may list several modes, and only the one in use gives its size.
                if (flags & WL_OUTPUT_MODE_CURRENT)
                    described(data).mode = QSize(width, height);
            },
            .done = [](void* data, wl_output*) { static_cast<Output*>(data)->complete = true; },
            .scale = [](void* data, wl_output*, int32_t factor) { described(data).scale = factor; },
            .name = [](void* data, wl_output*, const char* name) { described(data).name = QString::fromUtf8(name); },
            .description = [](void* data, wl_output*, const char* text) {
                described(data).description = QString::fromUtf8(text);
            },
        };
        auto output = std::make_unique<Output>();
        output->description.global = name;
        // Binding above the offered version is a protocol error that ends the connection, hence
        // the smaller of the two.
        output->handle = static_cast<wl_output*>(
            wl_registry_bind(m_registry, name, &wl_output_interface, std::min(version, kOutputVersion)));
        wl_output_add_listener(output->handle, &listener, output.get());
        // Does nothing while the manager is unknown. An output plugged in later gets its logical
        // description here.
        describeLogically(*output);
        m_outputs.push_back(std::move(output));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !m_xdgOutputs) {
        m_xdgOutputs = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(m_registry, name, &zxdg_output_manager_v1_interface, std::min(version, kXdgOutputVersion)));
    }
}

void WaylandClient::describeLogically(Output& output)
{
    static const zxdg_output_v1_listener listener = {
        .logical_position = [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
            described(data).logicalPosition = QPoint(x, y);
        },
        .logical_size = [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
            described(data).logicalSize = QSize(width, height);
        },
        .done = [](void*, zxdg_output_v1*) {},
        // wl_output's own name and description, where it has them, are the same.
        .name = [](void* data, zxdg_output_v1*, const char* name) {
            if (described(data).name.isEmpty())
                described(data).name = QString::fromUtf8(name);
        },
        .description = [](void* data, zxdg_output_v1*, const char* text) {
            if (described(data).description.isEmpty())
                described(data).description = QString::fromUtf8(text);
        },
    };
    // Makes repeated calls harmless, as connect() goes over all outputs again.
    if (!m_xdgOutputs || output.logical)
        return;
    output.logical = zxdg_output_manager_v1_get_xdg_output(m_xdgOutputs, output.handle);
    zxdg_output_v1_add_listener(output.logical, &listener, &output);
}

void WaylandClient::removeGlobal(quint32 name)
{
    m_globals.erase(name);
    const auto gone = std::find_if(m_outputs.begin(), m_outputs.end(),
                                   [name](const auto& output) { return output->description.global == name; });
    if (gone == m_outputs.end())
        return;
    m_outputs.erase(gone);
    // The handle is already destroyed when the handler runs, so the name serves only for
    // comparison with one kept earlier.
    if (m_outputRemoved)
        m_outputRemoved(name);
}

bool WaylandClient::offers(const wl_interface& interface) const
{
    const QString name = QString::fromUtf8(interface.name);
    return std::any_of(m_globals.begin(), m_globals.end(),
                       [&name](const auto& global) { return global.second.interface == name; });
}

// Binds the first global of that interface, at the lower of the two versions, and returns null if
// there is none. Each call makes a new proxy, which the caller must destroy before the client
// goes.
void* WaylandClient::bind(const wl_interface& interface, quint32 version) const
{
    const QString name = QString::fromUtf8(interface.name);
    for (const auto& [global, offered] : m_globals) {
        if (offered.interface == name)
            return wl_registry_bind(m_registry, global, &interface, std::min(version, offered.version));
    }
    return nullptr;
}

std::vector<WaylandOutput> WaylandClient::outputs() const
{
    std::vector<WaylandOutput> complete;
    for (const auto& output : m_outputs) {
        // Leaves out outputs still being described and those without a name or a current mode.
        if (output->complete && !output->description.name.isEmpty() && !output->description.mode.isEmpty())
            complete.push_back(output->description);
    }
    return complete;
}

// The handle stays the client's own and is valid only until the output is removed.
wl_output* WaylandClient::outputHandle(quint32 global) const
{
    for (const auto& output : m_outputs) {
        if (output->description.global == global)
            return output->handle;
    }
    return nullptr;
}

// wl_display_roundtrip() has no time limit, so the sync is waited for by hand. Its callback comes
// after the events of all earlier requests, which is what connect() relies on.
Result<void> WaylandClient::roundtrip(std::chrono::milliseconds limit, int wakeFd)
{
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    bool answered = false;
    wl_callback* callback = wl_display_sync(m_display);
    wl_callback_add_listener(callback, &listener, &answered);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Dispatched outcome = Dispatched::nothing;
    while (!answered && outcome != Dispatched::lost && outcome != Dispatched::woken) {
        // Rounds down, so less than a millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        outcome = dispatch(left, wakeFd);
    }
    // Gone before it is answered, so that a late answer writes nowhere.
    wl_callback_destroy(callback);
    // Looked at before the outcome, so an answer that came in counts even if the connection broke
    // in the same dispatch.
    if (answered)
        return {};
    if (outcome == Dispatched::woken)
        return TessalError{QStringLiteral("The wait for the compositor was given up.")};
    return TessalError{outcome == Dispatched::lost || lost() ? lostText() : noAnswerText()};
}

bool WaylandClient::flush()
{
    // EAGAIN means that the socket is full, not broken: the rest stays buffered for a later flush.
    return wl_display_flush(m_display) >= 0 || errno == EAGAIN;
}

// Waits at most once and may return early, so callers loop on their own condition.
WaylandClient::Dispatched WaylandClient::dispatch(std::chrono::milliseconds timeout, int wakeFd)
{
    if (lost())
        return Dispatched::lost;
    // Events already read come first, without waiting.
    while (wl_display_prepare_read(m_display) != 0) {
        // Reading cannot be prepared while events are queued. They are handled first, and with
        // none handled the preparation is tried again.
        const int handled = wl_display_dispatch_pending(m_display);
        if (handled < 0)
            return Dispatched::lost;
        if (handled > 0)
            return Dispatched::events;
    }
    // Requests still in the buffer would leave the compositor nothing to answer while poll()
    // waits.
    if (!flush()) {
        // Each successful prepare must end in a read or a cancel, or other readers of the display
        // would block.
        wl_display_cancel_read(m_display);
        return Dispatched::lost;
    }
    pollfd waits[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(waits, wakeFd >= 0 ? 2 : 1, milliseconds(timeout));
    // Saved because the cancel below may change errno.
    const int pollError = errno;
    // The display goes first when both descriptors are ready. A hang-up also sets revents, and the
    // read below then reports the loss.
    if (ready <= 0 || waits[0].revents == 0) {
        wl_display_cancel_read(m_display);
        if (ready < 0)
            return pollError == EINTR ? Dispatched::nothing : Dispatched::lost;
        // Something was ready and it was not the display, so it was the wake descriptor.
        return ready > 0 ? Dispatched::woken : Dispatched::nothing;
    }
    // Reading only queues the events; the second call runs the listeners.
    if (wl_display_read_events(m_display) < 0 || wl_display_dispatch_pending(m_display) < 0)
        return Dispatched::lost;
    return Dispatched::events;
}
