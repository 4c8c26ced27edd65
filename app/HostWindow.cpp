#include "app/HostWindow.h"

#include "app/HostView.h"
#include "app/ImageItem.h"
#include "app/WindowColors.h"
#include "app/WindowTexts.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>

namespace HostWindow {

namespace {

constexpr auto kModule = "Tessal";
// The freedesktop icon theme the window's symbols are named from, where the
// desktop's own theme lacks them.
const QString kIconTheme = QStringLiteral("Adwaita");
const QString kProbeIcon = QStringLiteral("video-display-symbolic");
// The window's size as the user left it, in ~/.config/tessal/window.conf.
const QString kSettingsOrganization = QStringLiteral("tessal");
const QString kSettingsFile = QStringLiteral("window");
const QString kSizeKey = QStringLiteral("size");

QSettings windowSettings()
{
    return QSettings(kSettingsOrganization, kSettingsFile);
}

void restoreSize(QQuickWindow* window)
{
    const QSize size = windowSettings().value(kSizeKey).toSize();
    // A size smaller than the window allows, or none, leaves the window's own.
    if (size.width() >= window->minimumWidth() && size.height() >= window->minimumHeight())
        window->resize(size);
}

QQuickWindow* loadWindow(QQmlApplicationEngine& engine, const char* file, const QVariantMap& properties)
{
    engine.setInitialProperties(properties);
    engine.load(QUrl(QStringLiteral("qrc:/qml/") + QLatin1StringView(file)));
    const auto roots = engine.rootObjects();
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window)
        return nullptr;
    // Qt Quick's controls start from the style's palette; this makes the
    // window take the application's, which may already be the dark one.
    QEvent paletteChange(QEvent::ApplicationPaletteChange);
    QCoreApplication::sendEvent(window, &paletteChange);
    return window;
}

} // namespace

void registerTypes()
{
    if (!QIcon::hasThemeIcon(kProbeIcon))
        QIcon::setThemeName(kIconTheme);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    qmlRegisterUncreatableType<HostView>(kModule, 1, 0, "HostView", QStringLiteral("Made by the application"));
    qmlRegisterType<ImageItem>(kModule, 1, 0, "ImageItem");
    qmlRegisterSingletonType<WindowColors>(kModule, 1, 0, "WindowColors",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new WindowColors; });
    qmlRegisterSingletonType<WindowTexts>(kModule, 1, 0, "WindowTexts",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new WindowTexts; });
}

QQuickWindow* loadProblem(QQmlApplicationEngine& engine, const QString& problem)
{
    return loadWindow(engine, "ProblemWindow.qml", {{QStringLiteral("problem"), problem}});
}

QQuickWindow* load(QQmlApplicationEngine& engine, HostView* view)
{
    QQuickWindow* window = loadWindow(engine, "Main.qml", {{QStringLiteral("view"), QVariant::fromValue(view)}});
    if (!window)
        return nullptr;
    restoreSize(window);
    QObject::connect(window, &QQuickWindow::visibleChanged, window, [window] {
        // Closing hides the window: the size it had is the one to keep.
        if (!window->isVisible() && window->windowState() == Qt::WindowNoState)
            windowSettings().setValue(kSizeKey, window->size());
    });
    return window;
}

} // namespace HostWindow
