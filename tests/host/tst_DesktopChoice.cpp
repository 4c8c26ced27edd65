// Which desktop the host runs on, as a table of what a session shows.
#include "host/DesktopChoice.h"

#include <QTest>

Q_DECLARE_METATYPE(DesktopSessionFacts)
Q_DECLARE_METATYPE(std::optional<DesktopBackend>)

class TestDesktopChoice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void choosesFromTheSession_data()
    {
        QTest::addColumn<DesktopSessionFacts>("facts");
        QTest::addColumn<std::optional<DesktopBackend>>("backend");
        using B = std::optional<DesktopBackend>;
        const B none;
        const B gnome = DesktopBackend::gnomeWayland;
        const B x11 = DesktopBackend::x11;
        //                                     session type   WAYLAND_DISPLAY DISPLAY mutter on bus
        QTest::newRow("GNOME on Wayland") << DesktopSessionFacts{QStringLiteral("wayland"), true, false, true} << gnome;
        QTest::newRow("GNOME on Wayland with XWayland") << DesktopSessionFacts{QStringLiteral("wayland"), true, true, true} << gnome;
        QTest::newRow("Wayland socket, no session type") << DesktopSessionFacts{QStringLiteral(""), true, true, true} << gnome;
        QTest::newRow("Wayland session type, no socket") << DesktopSessionFacts{QStringLiteral("wayland"), false, true, true} << gnome;
        QTest::newRow("other Wayland compositor") << DesktopSessionFacts{QStringLiteral("wayland"), true, true, false} << none;
        QTest::newRow("other compositor, no session type") << DesktopSessionFacts{QStringLiteral(""), true, false, false} << none;
        QTest::newRow("X11 session") << DesktopSessionFacts{QStringLiteral("x11"), false, true, false} << x11;
        // mutter as an X11 window manager offers the same interfaces; X11 reads everything there.
        QTest::newRow("GNOME on X11") << DesktopSessionFacts{QStringLiteral("x11"), false, true, true} << x11;
        QTest::newRow("display without session type") << DesktopSessionFacts{QStringLiteral(""), false, true, false} << x11;
        QTest::newRow("terminal with a display") << DesktopSessionFacts{QStringLiteral("tty"), false, true, false} << x11;
        QTest::newRow("nothing") << DesktopSessionFacts{QStringLiteral("tty"), false, false, false} << none;
        QTest::newRow("mutter on the bus, no session") << DesktopSessionFacts{QStringLiteral(""), false, false, true} << none;
    }

    void choosesFromTheSession()
    {
        QFETCH(DesktopSessionFacts, facts);
        QFETCH(std::optional<DesktopBackend>, backend);
        const DesktopChoice choice = chooseDesktopBackend(facts);
        QCOMPARE(choice.backend, backend);
        // A session without a backend always says why; one with a backend says nothing.
        QCOMPARE(choice.problem.isEmpty(), backend.has_value());
    }

    void saysWhatIsMissing()
    {
        QCOMPARE(chooseDesktopBackend({QStringLiteral("wayland"), true, false, false}).problem,
                 QStringLiteral("This Wayland desktop offers no screen sharing Tessal can use: Tessal shares GNOME on "
                                "Wayland and X11 desktops."));
        QCOMPARE(chooseDesktopBackend({QStringLiteral(""), false, false, false}).problem,
                 QStringLiteral("No desktop to share: start Tessal in a GNOME on Wayland or an X11 session (DISPLAY "
                                "is not set)."));
    }
};

QTEST_GUILESS_MAIN(TestDesktopChoice)
#include "tst_DesktopChoice.moc"
