#pragma once

#include "host/PairingDisplay.h"
#include "terminal/StatusLines.h"
#include "terminal/TerminalCommand.h"

#include <QObject>
#include <QString>

#include <optional>

class HostSession;
class LineReader;

// The host in a terminal, for a computer reached over SSH or without a
// screen at hand: the status lines as they change, this computer's
// fingerprint, and commands read line by line (`help` lists them). Pairing
// shows the code as a QR code in half blocks with its countdown and, once a
// device has proved it, the approval prompt. The user's decisions come only
// from the lines of the given reader, the local standard input; nothing that
// arrives over the network is ever taken as one.
//
// Main thread only. Does not own the host, the reader or the status lines,
// which outlive it.
class TerminalFrontEnd : public QObject {
    Q_OBJECT

public:
    // The countdown is written out every this many seconds, not every second.
    static constexpr int kCountdownLineSeconds = 10;

    // `lines` writes to the terminal's output, which the front end shares.
    // Without `input` it takes no commands (a service): it shares until stop().
    TerminalFrontEnd(HostSession* host, LineReader* input, StatusLines* lines, const QString& computerName,
                     QObject* parent = nullptr);

    // Prints this computer's fingerprint and the number of approved devices,
    // then starts sharing.
    void start();

    PairingDisplay* pairing() { return &m_pairing; }
    // Stops sharing and finishes, as the end of the input does.
    void stop() { finish(); }

Q_SIGNALS:
    // The user quit, the input ended or stop() was called; sharing has stopped.
    void finished();

private:
    void handleLine(const QString& line);
    // The one-line error to show, or nothing when the command was carried out.
    std::optional<QString> run(const TerminalCommand& command);
    std::optional<QString> pair();
    std::optional<QString> decide(TerminalCommand::Action action);
    std::optional<QString> pauseOrResume(bool pause);
    std::optional<QString> changeDevice(const TerminalCommand& command);
    void printHelp();
    void printDevices();
    void printCode();
    void printApprovalPrompt();
    void printCountdown();
    void printPairingStatus();
    void finish();

    HostSession* m_host;
    StatusLines* m_lines;
    PairingDisplay m_pairing;
    bool m_takesCommands = false;
    bool m_finished = false;
};
