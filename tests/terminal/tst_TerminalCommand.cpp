// The terminal's command table: what each typed line means, and the one-line
// error for a line that means nothing.
#include "terminal/TerminalCommand.h"

#include <QTest>

// Lets the enum travel through a test data column and QFETCH as a QVariant.
Q_DECLARE_METATYPE(TerminalCommand::Action)

class TerminalCommandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The device column stays empty for commands that take none, so parses() also checks that no
    // stray text ends up there.
    void parses_data()
    {
        using A = TerminalCommand::Action;
        QTest::addColumn<QString>("line");
        QTest::addColumn<TerminalCommand::Action>("action");
        QTest::addColumn<QString>("device");

        QTest::newRow("help") << QStringLiteral("help") << A::help << QString();
        QTest::newRow("start") << QStringLiteral("start") << A::start << QString();
        QTest::newRow("stop") << QStringLiteral("stop") << A::stop << QString();
        QTest::newRow("pair") << QStringLiteral("pair") << A::pair << QString();
        QTest::newRow("done") << QStringLiteral("done") << A::done << QString();
        QTest::newRow("approve control") << QStringLiteral("approve control") << A::approveWithControl << QString();
        QTest::newRow("approve view") << QStringLiteral("approve view") << A::approveViewOnly << QString();
        QTest::newRow("reject") << QStringLiteral("reject") << A::reject << QString();
        QTest::newRow("end") << QStringLiteral("end") << A::end << QString();
        QTest::newRow("pause") << QStringLiteral("pause") << A::pause << QString();
        QTest::newRow("resume") << QStringLiteral("resume") << A::resume << QString();
        QTest::newRow("devices") << QStringLiteral("devices") << A::devices << QString();
        QTest::newRow("autostart on") << QStringLiteral("autostart on") << A::autostartOn << QString();
        QTest::newRow("autostart off") << QStringLiteral("autostart off") << A::autostartOff << QString();
        // The device is handed on as typed: this row keeps its lower case, the next one its colon.
        // Neither is checked here against devices that exist.
        QTest::newRow("view-only") << QStringLiteral("view-only 1a2b") << A::viewOnly << QStringLiteral("1a2b");
        QTest::newRow("allow-control") << QStringLiteral("allow-control AB:CD") << A::allowControl
                                       << QStringLiteral("AB:CD");
        QTest::newRow("revoke") << QStringLiteral("revoke 1A2B3C") << A::revoke << QStringLiteral("1A2B3C");
        QTest::newRow("quit") << QStringLiteral("quit") << A::quit << QString();
        // Case does not matter for command words, and spaces or tabs around and between them are
        // ignored, so this equals "approve control".
        QTest::newRow("any case, extra space") << QStringLiteral("  Approve   CONTROL \t") << A::approveWithControl
                                               << QString();
        QTest::newRow("carriage return") << QStringLiteral("stop\r") << A::stop << QString();
    }

    void parses()
    {
        QFETCH(QString, line);
        QFETCH(TerminalCommand::Action, action);
        QFETCH(QString, device);
        const auto parsed = TerminalCommand::parse(line);
        // error() is asked for only when parsing failed, so a command that parsed is not asked for
        // an error it does not have.
        QVERIFY2(parsed.ok(), parsed.ok() ? "" : qPrintable(parsed.error().description()));
        QCOMPARE(parsed.value().action, action);
        QCOMPARE(parsed.value().device, device);
    }

    void refuses_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");

        // The %1 takes the line as typed, within the limits that the last two rows set.
        const QString unknown = QStringLiteral("Unknown command \"%1\". Type help to list the commands.");
        QTest::newRow("unknown word") << QStringLiteral("share") << unknown.arg(QStringLiteral("share"));
        // The first half of a two-word command is not a command, so it is reported as unknown and
        // gets no usage text. The next row shows that the whole line is quoted, not just its first
        // word.
        QTest::newRow("half of two words") << QStringLiteral("approve") << unknown.arg(QStringLiteral("approve"));
        QTest::newRow("wrong second word") << QStringLiteral("approve all") << unknown.arg(QStringLiteral("approve all"));
        // Once the command word is known, a wrong number of arguments brings its usage line
        // instead. Too many, none and two devices are all covered.
        QTest::newRow("argument too many") << QStringLiteral("pair now") << QStringLiteral("Usage: pair");
        QTest::newRow("device missing") << QStringLiteral("view-only") << QStringLiteral("Usage: view-only DEVICE");
        QTest::newRow("two devices") << QStringLiteral("revoke AB CD") << QStringLiteral("Usage: revoke DEVICE");
        // The escape character would start a terminal sequence, here one that clears the screen.
        // It is shown as a question mark, and the printable rest "[2Jy" stays as it is.
        QTest::newRow("control characters stay on the line")
            << QStringLiteral("x\x1b[2Jy") << unknown.arg(QStringLiteral("x?[2Jy"));
        // Of 50 letters 40 are kept, and an ellipsis marks the cut.
        QTest::newRow("a long line is cut") << QString(50, u'z')
                                            << unknown.arg(QString(40, u'z') + QStringLiteral("\u2026"));
    }

    void refuses()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        const auto parsed = TerminalCommand::parse(line);
        QVERIFY(!parsed.ok());
        QCOMPARE(parsed.error().description(), error);
        // The line above has found both texts equal, so this check on the expected text holds for
        // the real one too: an error takes up a single line.
        QVERIFY(!error.contains(u'\n'));
    }

    // Help names every command once, by the words that run it.
    void helpListsWhatParses()
    {
        const auto rows = TerminalCommand::help();
        QSet<TerminalCommand::Action> actions;
        for (const auto& row : rows) {
            // Works on a copy because replace() changes the string in place. "revoke DEVICE"
            // becomes "revoke AB", a line that a user could type.
            const QString line = QString(row.usage).replace(QStringLiteral("DEVICE"), QStringLiteral("AB"));
            const auto parsed = TerminalCommand::parse(line);
            QVERIFY2(parsed.ok(), qPrintable(row.usage));
            // Two help rows that lead to the same action would fail here, even if their words
            // differ.
            QVERIFY2(!actions.contains(parsed.value().action), qPrintable(row.usage));
            actions.insert(parsed.value().action);
            QVERIFY(!row.meaning.isEmpty());
        }
        // Relies on quit being the last action in an enum numbered from 0 without gaps: with 18
        // actions, quit is 17 and the set must hold 18. Keep quit last, since an action added
        // after it and left out of the help would not be noticed here.
        QCOMPARE(actions.size(), int(TerminalCommand::Action::quit) + 1);
    }
};

// No application object is created, as parsing a line needs no event loop.
QTEST_APPLESS_MAIN(TerminalCommandTest)
#include "tst_TerminalCommand.moc"
