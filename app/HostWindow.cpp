/*
 * Prepares QML for the window and then loads it over a HostView. registerTypes has to run before
 * load, since the QML can use only types and a style that are already set.
 */
#include "app/HostWindow.h"

#include "app/HostView.h"
#include "app/ImageItem.h"
#include "app/WindowTexts.h"

#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace HostWindow {

namespace {

constexpr auto kModule = "Tessal";
// The freedesktop icon theme the window's symbols are named from, where the
// desktop's own theme lacks them.
const QString kIconTheme = QStringLiteral("Adwaita");
// This one icon stands for the whole set: if the current theme has it, the theme is kept.
const QString kProbeIcon = QStringLiteral("video-display-symbolic");

} // namespace

void registerTypes()
{
    if (!QIcon::hasThemeIcon(kProbeIcon))
        QIcon::setThemeName(kIconTheme);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // QML can use the type's enum and properties but gets its instance from the "view" property
    // set in load.
    qmlRegisterUncreatableType<HostView>(kModule, 1, 0, "HostView", QStringLiteral("Made by the application"));
    qmlRegisterType<ImageItem>(kModule, 1, 0, "ImageItem");
    // The engine owns the object returned here and deletes it.
    qmlRegisterSingletonType<WindowTexts>(kModule, 1, 0, "WindowTexts",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new WindowTexts; });
}

QQuickWindow* load(QQmlApplicationEngine& engine, HostView* view)
{
    engine.setInitialProperties({{QStringLiteral("view"), QVariant::fromValue(view)}});
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    const auto roots = engine.rootObjects();
    // Null also when the root object is not a window. The engine owns the window.
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

} // namespace HostWindow
