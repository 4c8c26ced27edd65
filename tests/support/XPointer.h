#pragma once

#include <QPoint>

#include <xcb/xcb.h>

#include <cstdlib>

// Where the X server's pointer is on the screen of DISPLAY, (-1, -1) when it
// cannot be asked.
inline QPoint xPointer()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    const QPoint position = reply ? QPoint(reply->root_x, reply->root_y) : QPoint(-1, -1);
    std::free(reply);
    xcb_disconnect(connection);
    return position;
}
