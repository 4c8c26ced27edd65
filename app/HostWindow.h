#pragma once

class HostView;
class QQmlApplicationEngine;
class QQuickWindow;
class QString;

// The window itself: the QML pages over a HostView.
namespace HostWindow {

// Makes the host's types known to QML and chooses the controls' style and
// the icon theme; once per process, before load.
void registerTypes();
// Loads the window for `view` into `engine`; nothing when the QML cannot be loaded.
QQuickWindow* load(QQmlApplicationEngine& engine, HostView* view);
// Loads a small window that says why the host cannot start (`problem`, for
// the user); nothing when the QML cannot be loaded.
QQuickWindow* loadProblem(QQmlApplicationEngine& engine, const QString& problem);

} // namespace HostWindow
