#pragma once

#include <QList>
#include <QRect>

#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

class X11Connection;

// Finds the top-level windows of one process on an X server: the mapped
// children of the root window whose _NET_WM_PID names the process, or,
// under a reparenting window manager, whose own child does (the frame goes
// with the window it holds).
//
// Used on one thread with a connection that outlives it; the owner of the
// connection asks for the root window's SubstructureNotify events and hands
// them on. The server is asked again only after a
// top-level window was mapped, unmapped, moved, resized or reparented. Each
// step of a look sends all its requests before it waits for a reply, so a
// look costs two round trips while no new window appears.
class X11ProcessWindows {
public:
    // One round trip, for the _NET_WM_PID atom.
    X11ProcessWindows(X11Connection& connection, qint64 processID);

    // Takes note of an event of the connection; others than the structure
    // events asked for are ignored.
    void follow(const xcb_generic_event_t& event);

    // Where the process's mapped top-level windows are, in root window
    // pixels with their borders, as of the last look, which is made now if
    // an event followed since told of a change. A query that fails (a window
    // that vanished meanwhile, a lost connection) counts as no window.
    QList<QRect> areas();

private:
    QList<QRect> look();
    // Children of the root window, bottom first; forgets windows that are gone.
    std::vector<xcb_window_t> topLevelWindows();
    // Decides whose each window is and adds the process's to `areas`.
    void decide(const std::vector<xcb_window_t>& windows, QList<QRect>& areas);
    void remember(xcb_window_t window, bool owned, const QRect& area, QList<QRect>& areas);

    X11Connection& m_connection;
    qint64 m_processID;
    xcb_atom_t m_pidAtom = XCB_NONE;
    // The result of the last look, and whether an event told of a change since.
    QList<QRect> m_areas;
    bool m_changed = true;
    // Whether each top-level window belongs to the process, decided once it
    // is first seen mapped: a client names itself before it shows a window,
    // and a window manager fills a frame before it shows it. A frame that is
    // filled again is decided again.
    std::unordered_map<xcb_window_t, bool> m_owned;
};
