/*
 * Hands the wording of PlatformTexts to the QML pages as properties, without keeping any state.
 * The properties are CONSTANT, so a binding does not watch them for changes: a getter has to
 * return the same value for as long as the window runs.
 */
#pragma once

#include "common/PlatformTexts.h"

#include <QObject>

// The window's texts that name the platform, for the QML pages; the pages
// write every other text themselves.
class WindowTexts : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString yourComputer READ yourComputer CONSTANT)
    Q_PROPERTY(QString thisComputer READ thisComputer CONSTANT)
    Q_PROPERTY(QString noApprovedDevicesHint READ noApprovedDevicesHint CONSTANT)
    Q_PROPERTY(QString trustUnreadableHint READ trustUnreadableHint CONSTANT)
    Q_PROPERTY(QString findDevicesHint READ findDevicesHint CONSTANT)
    Q_PROPERTY(QString listeningAddressLabel READ listeningAddressLabel CONSTANT)
    Q_PROPERTY(QString allowControlMessage READ allowControlMessage CONSTANT)
    Q_PROPERTY(bool hasPermissionPanes READ hasPermissionPanes CONSTANT)

public:
    using QObject::QObject;

    // Takes the text for an unnamed computer, not the one thisComputer() returns.
    static QString yourComputer() { return PlatformTexts::unnamedComputer(); }
    static QString thisComputer() { return PlatformTexts::thisComputer(); }
    static QString noApprovedDevicesHint() { return PlatformTexts::noApprovedDevicesHint(); }
    static QString trustUnreadableHint() { return PlatformTexts::trustUnreadableHint(); }
    static QString findDevicesHint() { return PlatformTexts::findDevicesHint(); }
    static QString listeningAddressLabel() { return PlatformTexts::listeningAddressLabel(); }
    static QString allowControlMessage() { return PlatformTexts::allowControlMessage(); }
    // A flag, not a text, so a page can branch on it.
    static bool hasPermissionPanes() { return PlatformTexts::kHasPermissionPanes; }
};
