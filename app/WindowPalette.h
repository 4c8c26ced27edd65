#pragma once

#include "platform/ColorSchemePreference.h"

#include <QObject>
#include <QPalette>

// Light or dark for the whole window, as the desktop prefers: the
// application palette every control draws with, changed while the window
// is open when the desktop's choice changes. With no preference the
// platform's own palette stays.
//
// Main thread only. The preference must outlive it.
class WindowPalette : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    explicit WindowPalette(ColorSchemePreference& preference, QObject* parent = nullptr);
    // Gives the application its platform palette back.
    ~WindowPalette() override;

    bool dark() const { return m_dark; }

    static QPalette darkPalette();

Q_SIGNALS:
    void darkChanged();

private:
    void apply(ColorSchemePreference::Scheme scheme);

    ColorSchemePreference& m_preference;
    QPalette m_platform;
    bool m_dark = false;
};
