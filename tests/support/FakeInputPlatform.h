/*
 * Answers questions about displays, input trust and application launching straight from public
 * members, so a test changes an answer by assigning the member before the next call. Two of the
 * fakes also count how often they were asked.
 */
#pragma once

#include "platform/AccessibilityTrust.h"
#include "platform/DisplayLayout.h"
#include "platform/WorkspaceLauncher.h"

#include <QMap>
#include <QStringList>

// The system services remote input asks, as plain fields a test sets.
class FakeDisplayLayout final : public DisplayLayout {
public:
    std::optional<QRectF> activeDisplayBounds(quint32 displayID) override
    {
        // Counted before the lookup, so a query for an unknown display counts too.
        ++queries;
        const auto found = active.constFind(displayID);
        // The explicit optional gives both branches a common type; nullopt and a bare QRectF have
        // none.
        return found == active.constEnd() ? std::nullopt : std::optional(found.value());
    }

    QMap<quint32, QRectF> active;
    int queries = 0;
};

class FakeAccessibilityTrust final : public AccessibilityTrust {
public:
    DesktopBackend desktop() const override { return DesktopBackend::x11; }
    bool isTrusted() override
    {
        ++queries;
        return trusted;
    }

    bool trusted = true;
    int queries = 0;
};

// Records what it was asked to open.
class FakeWorkspaceLauncher final : public WorkspaceLauncher {
public:
    bool showAllWindows() override
    {
        // Logged whatever `accepts` says, so refused requests appear in `requests` too.
        requests.append(QStringLiteral("show all windows"));
        return accepts;
    }
    std::optional<QString> defaultTerminal() override { return terminal; }
    bool openApplication(const QString& location) override
    {
        requests.append(QStringLiteral("open ") + location);
        return accepts;
    }

    bool accepts = true;
    std::optional<QString> terminal;
    QStringList requests;
};
