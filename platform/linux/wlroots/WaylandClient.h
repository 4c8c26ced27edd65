#pragma once

#include "common/Result.h"
#include "platform/linux/wlroots/WaylandOutput.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct wl_display;
struct wl_interface;
struct wl_output;
struct wl_registry;
struct zxdg_output_manager_v1;

// One connection to the Wayland compositor (WAYLAND_DISPLAY): the globals it
// offers and its outputs, kept current as events are read. Every wait has a
// limit, since a compositor that stops answering would otherwise hold the
// caller for ever.
//
// Used by one thread at a time, which also dispatches its events.
class WaylandClient {
public:
    // How long the compositor may take to answer a round trip.
    static constexpr std::chrono::milliseconds kAnswerLimit{2000};

    enum class Dispatched { events, nothing, woken, lost };

    // Connects and reads the globals and every output's description. Gives
    // up at once when `wakeFd` becomes readable.
    static Result<std::unique_ptr<WaylandClient>> connect(int wakeFd = -1);
    ~WaylandClient();
    WaylandClient(const WaylandClient&) = delete;
    WaylandClient& operator=(const WaylandClient&) = delete;

    wl_display* display() const { return m_display; }
    bool lost() const;

    // Whether the compositor offers a global of this interface.
    bool offers(const wl_interface& interface) const;
    // Binds the first global of the interface at its version, at most
    // `version`; null when it is not offered.
    void* bind(const wl_interface& interface, quint32 version) const;

    // The outputs whose description is complete, in the order announced.
    std::vector<WaylandOutput> outputs() const;
    wl_output* outputHandle(quint32 global) const;
    // Runs when an output goes away, with its global name.
    void setOutputRemovedHandler(std::function<void(quint32 global)> handler)
    {
        m_outputRemoved = std::move(handler);
    }

    // Sends what is queued and waits until the compositor has answered all of
    // it; fails with a text when it does not within the limit, is gone, or
    // `wakeFd` becomes readable first.
    Result<void> roundtrip(std::chrono::milliseconds limit = kAnswerLimit, int wakeFd = -1);
    // Reads and dispatches what arrives within `timeout` (none: what is
    // already there); returns early (woken) when `wakeFd` becomes readable.
    Dispatched dispatch(std::chrono::milliseconds timeout, int wakeFd = -1);
    // Sends the queued requests.
    bool flush();

    static QString lostText();
    static QString noAnswerText();

private:
    struct Global {
        QString interface;
        quint32 version = 0;
    };
    struct Output;
    static WaylandOutput& described(void* output);

    explicit WaylandClient(wl_display* display);
    void addGlobal(quint32 name, const char* interface, quint32 version);
    void removeGlobal(quint32 name);
    void describeLogically(Output& output);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    zxdg_output_manager_v1* m_xdgOutputs = nullptr;
    std::map<quint32, Global> m_globals;
    std::vector<std::unique_ptr<Output>> m_outputs;
    std::function<void(quint32)> m_outputRemoved;
};
