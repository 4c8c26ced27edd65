/*
 * Passes on the connection's present ability to post events, so losing the server turns the answer
 * false.
 */
#include "platform/linux/XTestAccessibilityTrust.h"

#include "platform/linux/XTestConnection.h"

XTestAccessibilityTrust::XTestAccessibilityTrust(XTestConnection& connection) : m_connection(connection) {}

bool XTestAccessibilityTrust::isTrusted()
{
    return m_connection.canPostEvents();
}
