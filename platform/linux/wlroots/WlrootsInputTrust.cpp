/*
 * Reports input as trusted only while a connected compositor offers a seat and both virtual device
 * managers.
 */
#include "platform/linux/wlroots/WlrootsInputTrust.h"

#include "platform/linux/wlroots/WlrootsConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>

bool WlrootsInputTrust::isTrusted()
{
    // Null when there is no client to ask, which counts as not trusted.
    const WaylandClient* client = m_connection.current();
    return client && client->offers(wl_seat_interface) && client->offers(zwlr_virtual_pointer_manager_v1_interface)
           && client->offers(zwp_virtual_keyboard_manager_v1_interface);
}
