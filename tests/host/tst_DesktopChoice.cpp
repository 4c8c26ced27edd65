// Which desktop the host runs on, as a table of what a session shows.
#include "host/DesktopChoice.h"

#include <QTest>

// Checks chooseDesktopBackend as a function of plain facts: each row pairs a set of
// DesktopSessionFacts with the backend it must give, or with none. Read together, the rows fix an
// order of preference: mutter's interfaces, then screencopy, then the portal on Wayland, with X11
// for sessions that have a display and no sign of Wayland. choosesFromTheSession() checks the
// choice and whether a problem is reported, and saysWhatIsMissing() checks the wording. Both types
// are declared to the meta-type system so that they can be columns.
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
        // The values are typed as optionals because QTest checks a streamed value against the type
        // of its column, and a bare DesktopBackend would not match.
        const B none;
        const B gnome = DesktopBackend::gnomeWayland;
        const B x11 = DesktopBackend::x11;
        const B wlroots = DesktopBackend::wlroots;
        const B portal = DesktopBackend::portal;
        using F = DesktopSessionFacts;
        const QString wayland = QStringLiteral("wayland");
        const QString x = QStringLiteral("x11");
        // Stands for a session that reports no type, which leaves the choice to the display
        // variables and the interfaces found.
        const QString unset;
        // session, WAYLAND_DISPLAY, DISPLAY, mutter, screencopy, KDE, portal with remote desktop
        QTest::newRow("GNOME on Wayland") << F{wayland, true, false, true, false} << gnome;
        QTest::newRow("GNOME on Wayland with XWayland") << F{wayland, true, true, true, false} << gnome;
        // Both displays are present and no type is given: the Wayland socket outweighs DISPLAY, so
        // the answer is not x11.
        QTest::newRow("Wayland socket, no session type") << F{unset, true, true, true, false} << gnome;
        // The reverse case: the session type alone is enough to count as Wayland, even with
        // DISPLAY set.
        QTest::newRow("Wayland session type, no socket") << F{wayland, false, true, true, false} << gnome;
        // mutter would answer both; its own interfaces come first.
        QTest::newRow("GNOME that also copies its screen") << F{wayland, true, false, true, true} << gnome;
        // Rows with five values leave the last two fields, KDE and portal, at the defaults of the
        // struct.
        QTest::newRow("wlroots compositor") << F{wayland, true, false, false, true} << wlroots;
        QTest::newRow("wlroots compositor with XWayland") << F{wayland, true, true, false, true} << wlroots;
        QTest::newRow("wlroots socket, no session type") << F{unset, true, false, false, true} << wlroots;
        QTest::newRow("KDE Plasma on Wayland") << F{wayland, true, true, false, false, true, true} << portal;
        QTest::newRow("KDE socket, no session type") << F{unset, true, false, false, false, true, true} << portal;
        // Differs from the KDE row above in its portal flag: being KDE is not enough without a
        // portal that offers remote desktop.
        QTest::newRow("KDE without its portal") << F{wayland, true, false, false, false, true, false} << none;
        // The portal would ask at every session on GNOME; mutter's own interfaces do not.
        QTest::newRow("GNOME with a portal") << F{wayland, true, false, true, false, false, true} << gnome;
        // A wlroots compositor's own protocols need no portal.
        QTest::newRow("wlroots with a portal") << F{wayland, true, false, false, true, false, true} << wlroots;
        // The portal is not tied to KDE. It serves other compositors as well, once neither mutter
        // nor screencopy is there.
        QTest::newRow("other compositor with a portal") << F{wayland, true, false, false, false, false, true} << portal;
        // DISPLAY is set here too, yet a Wayland session with nothing usable gives none and does
        // not fall back to x11.
        QTest::newRow("other Wayland compositor") << F{wayland, true, true, false, false} << none;
        QTest::newRow("other compositor, no session type") << F{unset, true, false, false, false} << none;
        QTest::newRow("X11 session") << F{x, false, true, false, false} << x11;
        // mutter as an X11 window manager offers the same interfaces; X11 reads everything there.
        QTest::newRow("GNOME on X11") << F{x, false, true, true, false} << x11;
        QTest::newRow("display without session type") << F{unset, false, true, false, false} << x11;
        // A session type that is neither wayland nor x11 does not rule out X11 when DISPLAY is
        // set.
        QTest::newRow("terminal with a display") << F{QStringLiteral("tty"), false, true, false, false} << x11;
        QTest::newRow("nothing") << F{QStringLiteral("tty"), false, false, false, false} << none;
        // mutter's interfaces count only within a session: with no type and no display they select
        // nothing.
        QTest::newRow("mutter on the bus, no session") << F{unset, false, false, true, false} << none;
        // KDE on X11 is an X11 desktop like any other.
        QTest::newRow("KDE Plasma on X11") << F{x, false, true, false, false, true, true} << x11;
    }

    void choosesFromTheSession()
    {
        QFETCH(DesktopSessionFacts, facts);
        QFETCH(std::optional<DesktopBackend>, backend);
        const DesktopChoice choice = chooseDesktopBackend(facts);
        // Compares the optionals themselves, so a missing backend and a wrong one both fail.
        QCOMPARE(choice.backend, backend);
        // A session without a backend always says why; one with a backend says nothing.
        QCOMPARE(choice.problem.isEmpty(), backend.has_value());
    }

    // The table checks only whether a problem is given. Here the full texts are compared, so a
    // change of wording in chooseDesktopBackend has to be made here as well.
    void saysWhatIsMissing()
    {
        QCOMPARE(chooseDesktopBackend({QStringLiteral("wayland"), true, false, false}).problem,
                 QStringLiteral("This Wayland desktop offers no screen sharing Tessal can use: Tessal shares GNOME on "
                                "Wayland, KDE Plasma, wlroots compositors (such as sway), desktops whose portal offers "
                                "remote desktop, and X11 desktops."));
        // Same Wayland session as above but with the KDE flag set: the advice changes from a list
        // of supported desktops to the package to install.
        QCOMPARE(chooseDesktopBackend({QStringLiteral("wayland"), true, false, false, false, true, false}).problem,
                 QStringLiteral("KDE Plasma shares its screen through the desktop portal: install "
                                "xdg-desktop-portal-kde, then start Tessal again."));
        // With neither display present the message asks for a session to be started and names
        // DISPLAY as the variable that is not set.
        QCOMPARE(chooseDesktopBackend({QStringLiteral(""), false, false, false}).problem,
                 QStringLiteral("No desktop to share: start Tessal in a GNOME or KDE Plasma session on Wayland, a "
                                "wlroots compositor or an X11 session (DISPLAY is not set)."));
    }
};

// No GUI application is created, and the facts are passed in as values, so the results do not
// depend on the desktop the test runs on.
QTEST_GUILESS_MAIN(TestDesktopChoice)
#include "tst_DesktopChoice.moc"
