#pragma once

#include <QList>
#include <QRect>

#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

// Finds the top-level windows of one process on an X server: the mapped
// children of the root window whose _NET_WM_PID names the process, or,
// under a reparenting window manager, whose own child does (the frame goes
// with the window it holds).
//
// Used on one thread with a connection that outlives it. Each step sends all
// its requests before it waits for a reply, so a look costs two round trips
// while no new window appears.
class X11ProcessWindows {
public:
    // One round trip, for the _NET_WM_PID atom.
    X11ProcessWindows(xcb_connection_t* connection, xcb_window_t root, qint64 processID);

    // Where the process's mapped top-level windows are now, in root window
    // pixels with their borders. A query that fails (a window that vanished
    // meanwhile, a lost connection) counts as no window.
    QList<QRect> areas();

private:
    // Children of the root window, bottom first; forgets windows that are gone.
    std::vector<xcb_window_t> topLevelWindows();
    // Decides whose each window is and adds the process's to `areas`.
    void decide(const std::vector<xcb_window_t>& windows, QList<QRect>& areas);
    void remember(xcb_window_t window, bool owned, const QRect& area, QList<QRect>& areas);

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    qint64 m_processID;
    xcb_atom_t m_pidAtom = XCB_NONE;
    // Whether each top-level window belongs to the process. Decided once a
    // window is first seen mapped, when a client has named itself and a
    // window manager has put it in its frame; a window's owner never changes.
    std::unordered_map<xcb_window_t, bool> m_owned;
};
