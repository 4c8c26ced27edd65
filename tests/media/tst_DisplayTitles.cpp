// The titles of a listing's displays: by name where the desktop gives one,
// told apart where names repeat.
#include "media/DisplayTitles.h"

#include <QTest>

namespace {

// Size defaults to 1920 × 1080, so a row spells out a size only where it differs. Empty strings
// stand for a missing name or connector.
CaptureDisplay display(quint32 id, const char* name, const char* connector, qint64 width = 1920, qint64 height = 1080)
{
    return {.id = id, .width = width, .height = height, .name = QString::fromUtf8(name),
            .connector = QString::fromUtf8(connector)};
}

// Written as plain literals.
QStringList texts(std::initializer_list<const char*> list)
{
    QStringList result;
    for (const char* text : list)
        result.append(QString::fromUtf8(text));
    return result;
}

} // namespace

class DisplayTitlesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before titles() and then calls titles() once per row. Each row must stream
    // its values in column order and with exactly the column types.
    void titles_data()
    {
        QTest::addColumn<QList<CaptureDisplay>>("displays");
        QTest::addColumn<QStringList>("titles");
        // The identifier is above 2147483647, so a title built through a signed 32-bit number
        // would show a negative one here.
        QTest::newRow("no name: its identifier")
            << QList{display(3715253869u, "", "Meta-0", 1280, 720)} << texts({"Display 3715253869 · 1280 × 720"});
        QTest::newRow("its name") << QList{display(5, "DELL U2720Q", "DP-1")}
                                  << texts({"DELL U2720Q · 1920 × 1080"});
        QTest::newRow("different names stay as they are")
            << QList{display(1, "DELL U2720Q", "DP-1"), display(2, "LG HDR 4K", "HDMI-1", 3840, 2160)}
            << texts({"DELL U2720Q · 1920 × 1080", "LG HDR 4K · 3840 × 2160"});
        // Connectors serve only when every display sharing the name has one and no two are equal;
        // the next three rows each break that condition.
        QTest::newRow("two of one model: their connectors")
            << QList{display(1, "DELL U2720Q", "DP-1"), display(2, "DELL U2720Q", "DP-2")}
            << texts({"DELL U2720Q (DP-1) · 1920 × 1080", "DELL U2720Q (DP-2) · 1920 × 1080"});
        QTest::newRow("two of one model without connectors: numbers")
            << QList{display(1, "Monitor", ""), display(2, "Monitor", "")}
            << texts({"Monitor 1 · 1920 × 1080", "Monitor 2 · 1920 × 1080"});
        // The connector that is known is dropped too: the whole group is numbered, never half and
        // half.
        QTest::newRow("a connector missing for one: numbers")
            << QList{display(1, "Monitor", "DP-1"), display(2, "Monitor", "")}
            << texts({"Monitor 1 · 1920 × 1080", "Monitor 2 · 1920 × 1080"});
        QTest::newRow("one connector for both: numbers")
            << QList{display(1, "Monitor", "DP-1"), display(2, "Monitor", "DP-1")}
            << texts({"Monitor 1 · 1920 × 1080", "Monitor 2 · 1920 × 1080"});
        // Identifiers 1, 3 and 4 become numbers 1, 2 and 3: the count is neither the identifier
        // nor the position in the listing, and the LG display between them uses up no number.
        QTest::newRow("numbers count the ones sharing the name, in listing order")
            << QList{display(1, "Monitor", ""), display(2, "LG HDR 4K", ""), display(3, "Monitor", ""),
                     display(4, "Monitor", "")}
            << texts({"Monitor 1 · 1920 × 1080", "LG HDR 4K · 1920 × 1080", "Monitor 2 · 1920 × 1080",
                           "Monitor 3 · 1920 × 1080"});
        // Two empty names are not a repeated name, so the differing connectors stay out of the
        // titles.
        QTest::newRow("displays without a name are not told apart by name")
            << QList{display(1, "", "DP-1"), display(2, "", "DP-2")}
            << texts({"Display 1 · 1920 × 1080", "Display 2 · 1920 × 1080"});
        QTest::newRow("a name only in case alike is another name")
            << QList{display(1, "Monitor", "DP-1"), display(2, "MONITOR", "DP-2")}
            << texts({"Monitor · 1920 × 1080", "MONITOR · 1920 × 1080"});
        // The element type is written out because an empty list gives nothing to deduce it from.
        QTest::newRow("nothing listed") << QList<CaptureDisplay>{} << QStringList();
    }

    void titles()
    {
        QFETCH(QList<CaptureDisplay>, displays);
        QFETCH(QStringList, titles);
        QCOMPARE(displayTitles(displays), titles);
    }
};

QTEST_APPLESS_MAIN(DisplayTitlesTest)
#include "tst_DisplayTitles.moc"
