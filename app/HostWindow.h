#pragma once

class HostView;
class QQmlApplicationEngine;
class QQuickWindow;

// The window itself: the QML pages over a HostView.
namespace HostWindow {

// Makes the host's types known to QML and chooses the controls' style and
// the icon theme; once per process, before load.
void registerTypes();
// Loads the window for `view` into `engine`; nothing when the QML cannot be loaded.
QQuickWindow* load(QQmlApplicationEngine& engine, HostView* view);

} // namespace HostWindow
