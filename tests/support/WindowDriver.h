#pragma once

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

// Drives the real window as a user would: finds its controls by object name,
// presses them with the mouse where they are drawn, and saves what it shows.
// Main thread only; the window must outlive it.
class WindowDriver {
public:
    static constexpr int kWait = 20'000;

    explicit WindowDriver(QQuickWindow* window) : m_window(window) {}

    // The topmost visible item of that name (popups come after the pages),
    // else the first one, else nothing.
    QQuickItem* find(const QString& name) const
    {
        const QList<QQuickItem*> found = findAll(name);
        for (auto item = found.crbegin(); item != found.crend(); ++item) {
            if ((*item)->isVisible())
                return *item;
        }
        return found.isEmpty() ? nullptr : found.first();
    }

    QList<QQuickItem*> findAll(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(m_window->contentItem(), name, found);
        return found;
    }

    bool shown(const QString& name) const
    {
        QQuickItem* item = find(name);
        return item && item->isVisible();
    }

    QString text(const QString& name) const
    {
        QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString();
    }

    void click(QQuickItem* item)
    {
        QVERIFY(item);
        QTRY_VERIFY_WITH_TIMEOUT(item->isVisible() && item->isEnabled(), kWait);
        // Popups slide in and sheets grow as their texts arrive: press the
        // control once every layout is done and it stood still for a while.
        QPointF last(-1, -1);
        int stillFor = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (!QQuickTest::qWaitForPolish(m_window))
                    return false;
                const QPointF now = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
                stillFor = now == last ? stillFor + 1 : 0;
                last = now;
                return stillFor >= 2;
            }(),
            kWait);
        QTest::mouseClick(m_window, Qt::LeftButton, {}, last.toPoint());
    }

    void click(const QString& name)
    {
        QQuickItem* item = find(name);
        QVERIFY2(item, qPrintable(name));
        click(item);
    }

    // Into the build folder's screenshots, for people to look at, or into
    // the folder TESSAL_SCREENSHOT_DIR names (`make screenshots`).
    void screenshot(const QString& name)
    {
        QTest::qWait(300); // let the popups' animations end
        const QString chosen = qEnvironmentVariable("TESSAL_SCREENSHOT_DIR");
        const QDir folder(chosen.isEmpty() ? QStringLiteral(TESSAL_SCREENSHOT_DIR) : chosen);
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        QVERIFY(m_window->grabWindow().save(folder.filePath(name + QStringLiteral(".png"))));
    }

private:
    static void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& found)
    {
        if (root->objectName() == name)
            found.append(root);
        for (QQuickItem* child : root->childItems())
            collect(child, name, found);
    }

    QQuickWindow* m_window;
};
