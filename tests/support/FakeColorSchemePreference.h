#pragma once

#include "platform/ColorSchemePreference.h"

// The desktop's light or dark choice, as a test sets it.
class FakeColorSchemePreference : public ColorSchemePreference {
public:
    Scheme scheme() const override { return m_scheme; }
    void setChangeHandler(ChangeHandler handler) override { m_handler = std::move(handler); }

    // As a desktop tells a change.
    void change(Scheme scheme)
    {
        m_scheme = scheme;
        if (m_handler)
            m_handler(scheme);
    }

private:
    Scheme m_scheme = Scheme::noPreference;
    ChangeHandler m_handler;
};
