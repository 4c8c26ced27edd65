/*
 * Answers the trust question afresh on each call, which may first reconnect a lost connection.
 */
#include "platform/linux/x11/XTestAccessibilityTrust.h"

#include "platform/linux/x11/XTestConnection.h"

XTestAccessibilityTrust::XTestAccessibilityTrust(XTestConnection& connection) : m_connection(connection) {}

bool XTestAccessibilityTrust::isTrusted()
{
    return m_connection.canPostEvents();
}
