#pragma once

#include <QIODevice>
#include <QObject>
#include <QString>
#include <QTextStream>

class HostSession;

// Writes the status texts of the host's parts as they change, one
// time-stamped line each ("12:03:04  Secure session: Stopped"): the secure
// session, the Tailscale reader, the capture, the video and the remote control.
//
// Main thread only. Does not own the host or the output, which outlive it.
class StatusLines : public QObject {
    Q_OBJECT

public:
    StatusLines(HostSession* host, QIODevice* output, QObject* parent = nullptr);

    void print(const QString& source, const QString& text);
    // This computer's fingerprint and how many devices are approved.
    void printIdentity();
    // Writes lines that belong together (a code, a prompt) without time stamps.
    void printBlock(const QStringList& lines);

    // Prints `read(object)` under `source` whenever `changed` fires and the text is not empty.
    template <typename Object, typename Signal, typename Read>
    void follow(Object* object, Signal changed, const QString& source, Read read)
    {
        connect(object, changed, this, [this, object, source, read] {
            if (const QString text = read(object); !text.isEmpty())
                print(source, text);
        });
    }

private:
    HostSession* m_host;
    QTextStream m_out;
};
