/*
 * Checks the rules that decide what happens to a message arriving in a session, and whether a new
 * hello displaces a live session. Small builders produce a message and a session state, and table
 * rows pair them with the expected decision. Qt Test runs each data slot before the test slot of
 * the same name and then calls that slot once per row. The functions under test get all their
 * input as arguments, so no connection or running session is needed and the rows don't depend on
 * each other.
 */
#include "session/SessionAdmission.h"

#include <QTest>

// These declarations let the types be stored in a QVariant, which is how addColumn, the row values
// and QFETCH carry them. They have to stay at global scope, outside the anonymous namespace, and
// ahead of their first use in a table.
Q_DECLARE_METATYPE(SessionMessage)
Q_DECLARE_METATYPE(SessionAdmissionState)
Q_DECLARE_METATYPE(SessionAdmission::Action)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Builds a message of the given kind and lets the optional callback adjust single fields, so a row
// states only what differs from a plain message of that kind.
SessionMessage message(const char* kind, const std::function<void(SessionMessage&)>& fill = {})
{
    SessionMessage m = SessionMessage::ofKind(QString::fromLatin1(kind));
    // The default argument is an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (fill)
        fill(m);
    return m;
}

// State of a client that is admitted but has not yet sent its hello. The initialiser is positional
// with four adjacent bools, so reordering the fields of the struct would still compile while
// changing what the rows test.
SessionAdmissionState admitted()
{
    return {false, false, true, false, kDisplayPurpose};
}

// State after an accepted hello, with the session connected. The purpose defaults to display;
// directory rows pass their own.
SessionAdmissionState established(const QString& purpose = kDisplayPurpose)
{
    return {false, true, true, true, purpose};
}

} // namespace

class SessionAdmissionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Columns are filled by position and fetched by name, so the order of the values in a row must
    // follow the addColumn calls, and names and types must match the QFETCH lines in rules().
    void rules_data()
    {
        using Action = SessionAdmission::Action;
        QTest::addColumn<SessionMessage>("sent");
        QTest::addColumn<SessionAdmissionState>("state");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("failure");

        const SessionAdmissionState notAdmitted{false, false, false, false, kDisplayPurpose};
        const SessionAdmissionState provisional{true, false, false, false, kDisplayPurpose};
        // Rows that expect no failure use this empty string, so they also verify that no failure
        // text is set.
        const QString none;

        // The same ping with a matching version is answered in this state, so this row shows that
        // the version check comes first. The next row shows the same for a provisional client.
        QTest::newRow("version 2, any state") << message("ping", [](SessionMessage& m) { m.version = 2; }) << established() << Action::fail << "Protocol version mismatch";
        QTest::newRow("version 0 while provisional") << message("pair", [](SessionMessage& m) { m.version = 0; }) << provisional << Action::fail << "Protocol version mismatch";
        QTest::newRow("anything while provisional goes to the proof check") << message("hello") << provisional << Action::checkPairingProof << none;

        QTest::newRow("hello from an admitted client") << message("hello") << admitted() << Action::acceptHello << none;
        QTest::newRow("hello from a client not admitted") << message("hello") << notAdmitted << Action::fail << "Expected authenticated hello";
        QTest::newRow("ping before hello") << message("ping") << admitted() << Action::fail << "Expected authenticated hello";
        QTest::newRow("input before hello") << message("input") << admitted() << Action::fail << "Expected authenticated hello";
        // The proof length is the boundary here: a pair with 32 bytes is ignored before the hello,
        // while 31 bytes or no proof at all fails like any other message that is not a hello.
        QTest::newRow("32-byte proof before hello") << message("pair", [](SessionMessage& m) { m.proof = QByteArray(32, 'p'); }) << admitted() << Action::ignore << none;
        QTest::newRow("31-byte proof before hello") << message("pair", [](SessionMessage& m) { m.proof = QByteArray(31, 'p'); }) << admitted() << Action::fail << "Expected authenticated hello";
        QTest::newRow("pair without proof before hello") << message("pair") << admitted() << Action::fail << "Expected authenticated hello";
        QTest::newRow("hello with purpose video") << message("hello", [](SessionMessage& m) { m.text = QStringLiteral("video"); }) << admitted() << Action::fail << "Invalid session purpose";
        // Purposes are compared case-sensitively.
        QTest::newRow("hello with purpose Display") << message("hello", [](SessionMessage& m) { m.text = QStringLiteral("Display"); }) << admitted() << Action::fail << "Invalid session purpose";

        QTest::newRow("ping when connected") << message("ping") << established() << Action::answerPing << none;
        QTest::newRow("pong") << message("pong") << established() << Action::ignore << none;
        QTest::newRow("second hello") << message("hello") << established() << Action::fail << "Unknown message";
        // The same 32-byte pair that is ignored before the hello is a failure once the hello has
        // been accepted.
        QTest::newRow("pair after hello") << message("pair", [](SessionMessage& m) { m.proof = QByteArray(32, 'p'); }) << established() << Action::fail << "Unknown message";
        QTest::newRow("kind not in the table") << message("teleport") << established() << Action::fail << "Unknown message";
        QTest::newRow("controlState from the client") << message("controlState") << established() << Action::fail << "Invalid control status sender";
        // The sender rule wins over the directory restriction; otherwise this row would report
        // display traffic instead.
        QTest::newRow("controlState in a directory session") << message("controlState") << established(kDirectoryPurpose) << Action::fail << "Invalid control status sender";
        for (const char* kind : {"offer", "answer", "ice", "input", "geometry", "stop", "ready", "directoryRequest", "directory"})
            QTest::newRow(qPrintable(QStringLiteral("display session passes on ") + QLatin1StringView(kind))) << message(kind) << established() << Action::passOn << none;
        for (const char* kind : {"directoryRequest", "directory", "stop"})
            QTest::newRow(qPrintable(QStringLiteral("directory session passes on ") + QLatin1StringView(kind))) << message(kind) << established(kDirectoryPurpose) << Action::passOn << none;
        // These six kinds and the three above make up the nine that a display session passes on. A
        // kind added to the display list therefore needs a place in one of the two directory
        // lists.
        for (const char* kind : {"offer", "answer", "ice", "input", "geometry", "ready"})
            QTest::newRow(qPrintable(QStringLiteral("directory session refuses ") + QLatin1StringView(kind))) << message(kind) << established(kDirectoryPurpose) << Action::fail << "Display traffic is not allowed in a directory session";
    }

    void rules()
    {
        QFETCH(SessionMessage, sent);
        QFETCH(SessionAdmissionState, state);
        QFETCH(SessionAdmission::Action, action);
        QFETCH(QString, failure);
        const SessionAdmission admission = admitMessage(sent, state);
        // QCOMPARE returns from the slot on a mismatch, so the failure text is compared only once
        // the action is right.
        QCOMPARE(admission.action, action);
        QCOMPARE(admission.failure, failure);
    }

    void helloPurposeAndControlVersion_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<qint64>>("controlVersion");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<bool>("supportsControlState");
        QTest::newRow("no text: display") << std::optional<QString>() << std::optional<qint64>() << kDisplayPurpose << false;
        QTest::newRow("directory") << std::optional<QString>(kDirectoryPurpose) << std::optional<qint64>(1) << kDirectoryPurpose << true;
        // Version 2 does not count as support although it is higher than 1, so a change to an "at
        // least 1" comparison would break this row.
        QTest::newRow("controlVersion 2") << std::optional<QString>(kDisplayPurpose) << std::optional<qint64>(2) << kDisplayPurpose << false;
        QTest::newRow("controlVersion 1") << std::optional<QString>(kDisplayPurpose) << std::optional<qint64>(1) << kDisplayPurpose << true;
    }

    void helloPurposeAndControlVersion()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(std::optional<qint64>, controlVersion);
        QFETCH(QString, purpose);
        QFETCH(bool, supportsControlState);
        SessionMessage hello = message("hello");
        // The optionals are assigned directly so that an empty one reaches admitMessage as a
        // missing field rather than as an empty string or zero.
        hello.text = text;
        hello.controlVersion = controlVersion;
        // The state passed in carries the display purpose, so the directory row passes only if the
        // resulting purpose comes from the hello.
        const SessionAdmission admission = admitMessage(hello, admitted());
        QCOMPARE(admission.action, SessionAdmission::Action::acceptHello);
        QCOMPARE(admission.purpose, purpose);
        QCOMPARE(admission.peerSupportsControlState, supportsControlState);
    }

    // The live session as it stands, and the purpose of the hello of its own
    // device on a new connection.
    void helloTakesOver_data()
    {
        QTest::addColumn<SessionAdmissionState>("live");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<bool>("takesOver");
        QTest::newRow("display session, display hello") << established() << kDisplayPurpose << true;
        // The one refused combination: a directory hello must not displace a live display session,
        // while the reverse is allowed.
        QTest::newRow("display session, directory hello") << established() << kDirectoryPurpose << false;
        QTest::newRow("directory session, directory hello") << established(kDirectoryPurpose) << kDirectoryPurpose << true;
        QTest::newRow("directory session, display hello") << established(kDirectoryPurpose) << kDisplayPurpose << true;
        // This state has the same display purpose as the refused row above, yet the takeover is
        // allowed, because the live session has not had its hello.
        QTest::newRow("no hello yet, directory hello") << admitted() << kDirectoryPurpose << true;
        QTest::newRow("no hello yet, display hello") << admitted() << kDisplayPurpose << true;
    }

    void helloTakesOver()
    {
        QFETCH(SessionAdmissionState, live);
        QFETCH(QString, purpose);
        QFETCH(bool, takesOver);
        // The leading :: is required, since inside the class the plain name finds this slot, which
        // takes no arguments, and hides the free function.
        QCOMPARE(::helloTakesOver(live, purpose), takesOver);
    }

    void pingBeforeConnectedIsNotAnswered()
    {
        SessionAdmissionState state = established();
        // Only this flag differs from the state in which a ping is answered, and the expected
        // result is to ignore the ping, not to fail the session.
        state.connected = false;
        QCOMPARE(admitMessage(message("ping"), state).action, SessionAdmission::Action::ignore);
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc include
// after it is needed because a class with Q_OBJECT is defined in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(SessionAdmissionTest)
#include "tst_SessionAdmission.moc"
