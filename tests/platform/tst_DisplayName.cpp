// A monitor's name from the desktop made safe to show.
#include "platform/DisplayName.h"

#include <QTest>

class DisplayNameTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleansTheName_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        const QString x63(63, u'x');
        QTest::newRow("plain") << QStringLiteral("DELL U2720Q") << QStringLiteral("DELL U2720Q");
        QTest::newRow("padding around it") << QStringLiteral("  LG HDR 4K   ") << QStringLiteral("LG HDR 4K");
        QTest::newRow("control characters are spaces")
            << QStringLiteral("DELL\nU2720Q\t\x1b[31m") << QStringLiteral("DELL U2720Q [31m");
        QTest::newRow("runs of spaces become one") << QStringLiteral("Dell   Inc. \u2028 27\"") << QStringLiteral("Dell Inc. 27\"");
        // A right-to-left override would turn the rest of the title around.
        QTest::newRow("formatting characters are spaces")
            << QStringLiteral("Evil\u202Eoc.exe\u200B") << QStringLiteral("Evil oc.exe");
        QTest::newRow("nothing printable") << QStringLiteral("\n\t\u0007 \u200E") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("letters of any script") << QStringLiteral("Écran 27\" 显示器") << QStringLiteral("Écran 27\" 显示器");
        QTest::newRow("characters outside the BMP stay whole")
            << QStringLiteral("Screen \U0001F5A5") << QStringLiteral("Screen \U0001F5A5");
        QTest::newRow("cut at 64 characters") << QString(100, u'x') << QString(64, u'x');
        QTest::newRow("a letter with its accent counts once")
            << x63 + QStringLiteral("e\u0301tc") << x63 + QStringLiteral("e\u0301");
        QTest::newRow("no space left at the cut") << x63 + QStringLiteral(" tail") << x63;
        QTest::newRow("a cut pair of the raw text leaves nothing behind")
            << QString(1023, u' ') + QStringLiteral("\U0001F5A5") << QString();
    }

    void cleansTheName()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(displayNameFrom(raw), shown);
    }

    void aHugeNameIsCut()
    {
        const QString raw = QString(1 << 20, u'\u0301').prepend(u'a');
        const QString shown = displayNameFrom(raw);
        QVERIFY(shown.startsWith(u'a'));
        QVERIFY(shown.size() <= 1024);
    }
};

QTEST_APPLESS_MAIN(DisplayNameTest)
#include "tst_DisplayName.moc"
