#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

// Lines of text from a file descriptor (standard input; a pipe in tests), as
// they arrive on the event loop. It reads only when the descriptor is
// readable, once each time, so it never blocks and never changes the
// descriptor's flags: standard input may be a terminal the shell shares.
//
// Main thread only. Does not own the descriptor.
class LineReader : public QObject {
    Q_OBJECT

public:
    // A longer line is cut to this many bytes; the rest of it is dropped.
    static constexpr qsizetype kMaximumLineBytes = 4096;

    explicit LineReader(int descriptor, QObject* parent = nullptr);

Q_SIGNALS:
    // One line, without its line end, decoded as UTF-8.
    void lineRead(const QString& line);
    // End of input, or the descriptor failed; nothing is read after it.
    void ended();

private:
    void readAvailable();
    void take(QByteArrayView bytes);
    void emitLine();

    const int m_descriptor;
    QSocketNotifier m_notifier;
    QByteArray m_line;
    bool m_droppingRest = false;
};
