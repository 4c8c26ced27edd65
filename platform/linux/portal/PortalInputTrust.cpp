/*
 * Answers whether remote input is allowed from the portal capabilities, keeping no result itself.
 */
#include "platform/linux/portal/PortalInputTrust.h"

#include "platform/linux/portal/PortalCapabilities.h"

PortalInputTrust::PortalInputTrust(const PortalCapabilities& capabilities)
    : m_capabilities(capabilities)
{
}

bool PortalInputTrust::isTrusted()
{
    return m_capabilities.offersInput();
}
