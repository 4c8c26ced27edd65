/*
 * Keeps a cached answer to where one process's windows are. Events passed to follow() only mark
 * the cache stale; the next areas() call then runs look(), which lists the root's children and
 * queries them. Windows whose owner is already in m_owned are settled there, and viewable ones not
 * yet in it go through decide(), which records the verdict by way of remember(). Requests are sent
 * in batches and their cookies redeemed afterwards.
 */
#include "platform/linux/x11/X11ProcessWindows.h"

#include "platform/linux/x11/X11Connection.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Only sends the request; processOf() collects the reply. The length counts 32-bit units, so 1
// asks for a single number.
xcb_get_property_cookie_t askProcess(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom)
{
    return xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1);
}

// The process a window names in its _NET_WM_PID, if it names one.
std::optional<qint64> processOf(X11Connection& connection, xcb_get_property_cookie_t cookie)
{
    const auto reply = connection.reply<xcb_get_property_reply_t>(cookie);
    // A window without the property still gets a reply, but with type None, so the type test
    // catches it. The format and length tests make sure four bytes are there to read.
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32
        || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return qint64(*static_cast<const quint32*>(xcb_get_property_value(reply.get())));
}

// A top-level window's place on the root window, its border included.
QRect areaOf(const xcb_get_geometry_reply_t& geometry)
{
    // X reports x and y for the outer corner of the border but the width and height without it. A
    // window 100 wide with a border of 2 thus covers 104 pixels from x.
    const int border = 2 * geometry.border_width;
    return {geometry.x, geometry.y, geometry.width + border, geometry.height + border};
}

} // namespace

X11ProcessWindows::X11ProcessWindows(X11Connection& connection, qint64 processID)
    : m_connection(connection)
    , m_processID(processID)
{
    static constexpr char kPidAtomName[] = "_NET_WM_PID";
    // The length leaves out the terminating zero: 11 characters from an array of 12. If there is
    // no reply, the atom stays XCB_NONE and look() finds no windows.
    const auto atom = connection.reply<xcb_intern_atom_reply_t>(
        xcb_intern_atom(connection.get(), 0, sizeof(kPidAtomName) - 1, kPidAtomName));
    if (atom)
        m_pidAtom = atom->atom;
}

void X11ProcessWindows::follow(const xcb_generic_event_t& event)
{
    // The top bit marks events sent by another client through SendEvent; masking it off treats
    // both kinds alike, so 0x95 counts as 0x15, ReparentNotify.
    switch (event.response_type & 0x7f) {
    // The entry dropped is the new parent's, and erasing one that isn't there does nothing. The
    // moved window's own entry goes in topLevelWindows() once it is no longer a child of the root.
    case XCB_REPARENT_NOTIFY:
        // A window manager may fill a frame after showing it: the frame is decided again.
        m_owned.erase(reinterpret_cast<const xcb_reparent_notify_event_t&>(event).parent);
        m_changed = true;
        break;
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
        m_changed = true;
        break;
    default:
        break;
    }
}

QList<QRect> X11ProcessWindows::areas()
{
    // The flag is cleared whatever look() returns, so even an empty result is kept until follow()
    // reports another change.
    if (std::exchange(m_changed, false))
        m_areas = look();
    return m_areas;
}

QList<QRect> X11ProcessWindows::look()
{
    if (m_pidAtom == XCB_NONE)
        return {};
    xcb_connection_t* c = m_connection.get();
    struct Look {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        std::optional<xcb_get_geometry_cookie_t> geometry;
    };
    std::vector<Look> looks;
    for (const xcb_window_t window : topLevelWindows()) {
        const auto known = m_owned.find(window);
        // An entry has three states: true, false, or missing for a window not decided yet. Only a
        // true one has its geometry asked for here.
        const bool owned = known != m_owned.end() && known->second;
        looks.push_back({window, xcb_get_window_attributes(c, window),
                         owned ? std::optional(xcb_get_geometry(c, window)) : std::nullopt});
    }

    QList<QRect> areas;
    std::vector<xcb_window_t> undecided;
    // Both replies are taken before any window is skipped, so no requested reply is left waiting
    // in the connection.
    for (const Look& look : looks) {
        const auto attributes = m_connection.reply<xcb_get_window_attributes_reply_t>(look.attributes);
        const auto geometry = look.geometry ? m_connection.reply<xcb_get_geometry_reply_t>(*look.geometry)
                                            : XcbReply<xcb_get_geometry_reply_t>();
        // An input-only window shows nothing.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE
            || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        // Geometry here implies an owned window. One known to be foreign, or owned but gone before
        // its geometry was read, matches neither branch and adds nothing.
        if (geometry)
            areas.append(areaOf(*geometry));
        else if (!m_owned.contains(look.window))
            undecided.push_back(look.window);
    }
    if (!undecided.empty())
        decide(undecided, areas);
    return areas;
}

std::vector<xcb_window_t> X11ProcessWindows::topLevelWindows()
{
    const auto tree
        = m_connection.reply<xcb_query_tree_reply_t>(xcb_query_tree(m_connection.get(), m_connection.root()));
    if (!tree)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // The children lie inside the reply, which is freed on return, so they are copied.
    std::vector<xcb_window_t> windows(children, children + xcb_query_tree_children_length(tree.get()));
    std::vector<xcb_window_t> sorted = windows;
    std::sort(sorted.begin(), sorted.end());
    // Window ids can be reused, so a leftover entry could give a new window the old one's verdict.
    // The search needs sorted ids, while the returned list keeps the server's stacking order.
    std::erase_if(m_owned,
                  [&](const auto& entry) { return !std::binary_search(sorted.cbegin(), sorted.cend(), entry.first); });
    return windows;
}

void X11ProcessWindows::decide(const std::vector<xcb_window_t>& windows, QList<QRect>& areas)
{
    xcb_connection_t* c = m_connection.get();
    struct Question {
        xcb_window_t window;
        xcb_get_property_cookie_t process;
        xcb_query_tree_cookie_t children;
        xcb_get_geometry_cookie_t geometry;
    };
    // Tree and geometry are requested for each window before it is known whether they are needed,
    // which saves waiting again for frames.
    std::vector<Question> questions;
    for (const xcb_window_t window : windows) {
        questions.push_back(
            {window, askProcess(c, window, m_pidAtom), xcb_query_tree(c, window), xcb_get_geometry(c, window)});
    }

    // A window that names no process may be a frame: its clients, one level down, decide.
    struct Frame {
        xcb_window_t window;
        QRect area;
        std::vector<xcb_get_property_cookie_t> clients;
    };
    std::vector<Frame> frames;
    for (const Question& question : questions) {
        const std::optional<qint64> process = processOf(m_connection, question.process);
        const auto tree = m_connection.reply<xcb_query_tree_reply_t>(question.children);
        const auto geometry = m_connection.reply<xcb_get_geometry_reply_t>(question.geometry);
        // Gone meanwhile; a window that comes back is asked about again.
        if (!geometry || !tree)
            continue;
        // A window that names a process is settled by that alone, even if it is another process;
        // its children are not asked.
        if (process) {
            remember(question.window, *process == m_processID, areaOf(*geometry), areas);
            continue;
        }
        Frame frame{question.window, areaOf(*geometry), {}};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            frame.clients.push_back(askProcess(c, children[i], m_pidAtom));
        frames.push_back(std::move(frame));
    }

    for (const Frame& frame : frames) {
        // With clients naming 10, 42 and 7 and the process being 42, this goes false, true, true.
        // processOf() stands left of the || so that short-circuiting cannot skip a reply. A frame
        // without clients is remembered as not owned.
        bool owned = false;
        // Every reply is taken, also after the answer is known.
        for (const xcb_get_property_cookie_t client : frame.clients)
            owned = processOf(m_connection, client) == m_processID || owned;
        remember(frame.window, owned, frame.area, areas);
    }
}

void X11ProcessWindows::remember(xcb_window_t window, bool owned, const QRect& area, QList<QRect>& areas)
{
    m_owned[window] = owned;
    if (owned)
        areas.append(area);
}
