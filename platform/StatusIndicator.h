#pragma once

#include <QList>
#include <QString>

#include <functional>

// What a status icon in the desktop's tray shows at one moment.
struct StatusIndicatorLook {
    // How much the tray should make of it: a passive icon may be tucked away
    // or hidden, one that needs attention stands out.
    enum class Status { passive, active, needsAttention };

    struct Entry {
        QString label;
        bool enabled = false;

        bool operator==(const Entry&) const = default;
    };

    Status status = Status::passive;
    // A freedesktop icon name.
    QString iconName;
    QString toolTipTitle;
    QString toolTipText;
    // The menu, top to bottom; an entry is reported by its place in it.
    QList<Entry> menu;

    bool operator==(const StatusIndicatorLook&) const = default;
};

// A status icon in the desktop's tray with a menu of entries. Where the
// desktop has no tray, or a tray comes later, nothing fails: the icon shows
// once a tray is there.
//
// Main thread only; every handler runs later on the main thread, never from
// inside the call that set it. Owned by whoever created it.
class StatusIndicator {
public:
    using EntryHandler = std::function<void(int entry)>;
    using ActivateHandler = std::function<void()>;

    virtual ~StatusIndicator() = default;

    // Shows `look` from now on; the same look again changes nothing.
    virtual void show(const StatusIndicatorLook& look) = 0;
    // Told the place of the entry the user chose, only for an entry that
    // is in the menu and enabled when it is chosen.
    virtual void setEntryHandler(EntryHandler handler) = 0;
    // Told when the user clicks the icon itself. Without a handler a click
    // opens the menu.
    virtual void setActivateHandler(ActivateHandler handler) = 0;
};
