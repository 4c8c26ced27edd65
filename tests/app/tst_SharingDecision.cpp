// The window's decisions as tables: the sharing button and status label per
// state, the setup card, the preview block, the control line and its button,
// the permission rows, the version line and where images land.
#include "app/ImageItem.h"
#include "app/SettingsPage.h"
#include "app/SharingDecision.h"

#include <QTest>

// QTest columns hold their values as QVariant, so the types used in addColumn() and QFETCH below
// are declared as metatypes.
Q_DECLARE_METATYPE(std::optional<DeviceAccess>)
Q_DECLARE_METATYPE(DesktopBackend)

class SharingDecisionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row changes what decides the button: a running listener comes first, then a start under
    // way, then whether the address mode needs Tailscale.
    void sharingButton_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("starting");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("tailnetCurrent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        // Tailscale is not current here, yet the button is enabled: stopping must work even after
        // Tailscale has gone.
        QTest::newRow("listening") << true << false << true << false << "Stop sharing" << true;
        QTest::newRow("automatic without Tailscale") << false << false << true << false << "Start sharing" << false;
        QTest::newRow("automatic with Tailscale") << false << false << true << true << "Start sharing" << true;
        QTest::newRow("manual without Tailscale") << false << false << false << false << "Start sharing" << true;
        // A manual address and a current tailnet would each allow a start, so only the start
        // already under way disables the button.
        QTest::newRow("starting") << false << true << false << true << "Start sharing" << false;
    }

    void sharingButton()
    {
        QFETCH(bool, listening);
        QFETCH(bool, starting);
        QFETCH(bool, automatic);
        QFETCH(bool, tailnetCurrent);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        SharingFacts facts;
        facts.listening = listening;
        facts.isStarting = starting;
        facts.automaticAddress = automatic;
        facts.tailnetCurrent = tailnetCurrent;
        const SharingButton button = SharingDecision::sharingButton(facts);
        QCOMPARE(button.text, text);
        QCOMPARE(button.enabled, enabled);
        // One button does both jobs, and this flag tells which one a click means. It follows
        // listening alone, so during a start the button is still a start button.
        QCOMPARE(button.stops, listening);
        QCOMPARE(button.help, listening ? QStringLiteral("End remote access and stop listening for connections")
                                        : QString());
    }

    // The label and the line in the connection card are two separate functions of the same facts,
    // so each row names both results.
    void statusLabel_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("connectionLine");
        QTest::addColumn<bool>("green");
        // Only the label tells a connected device from a ready listener; the connection line is
        // the same in this row and the next.
        QTest::newRow("connected") << true << true << true << "Device connected" << "Waiting for your device" << true;
        QTest::newRow("ready") << true << true << false << "Ready to connect" << "Waiting for your device" << true;
        // The label counts as active as soon as the session listens, before the listener is ready.
        QTest::newRow("listener starting") << true << false << false << "Starting sharing…" << "Starting sharing…" << true;
        QTest::newRow("off") << false << false << false << "Sharing is off" << "" << false;
    }

    void statusLabel()
    {
        QFETCH(bool, listening);
        QFETCH(bool, ready);
        QFETCH(bool, connected);
        QFETCH(QString, text);
        QFETCH(QString, connectionLine);
        QFETCH(bool, green);
        SharingFacts facts;
        facts.listening = listening;
        facts.listenerReady = ready;
        facts.connected = connected;
        const SharingStatusLabel label = SharingDecision::statusLabel(facts);
        QCOMPARE(label.text, text);
        QCOMPARE(label.active, green);
        QCOMPARE(SharingDecision::connectionStatus(facts), connectionLine);
    }

    // During a start nothing listens yet, so the facts are otherwise those of the "off" row. The
    // line must still say what is going on instead of staying empty.
    void startingShowsInTheConnectionCard()
    {
        SharingFacts facts;
        facts.isStarting = true;
        QCOMPARE(SharingDecision::connectionStatus(facts), QStringLiteral("Starting sharing…"));
    }

    // The card names one missing thing at a time, and the screen comes before input, since without
    // a picture there is nothing to control. The text depends on the desktop, because X11 and
    // GNOME on Wayland get each permission from a different service.
    void setupCard_data()
    {
        QTest::addColumn<DesktopBackend>("desktop");
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("input");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        constexpr DesktopBackend x11 = DesktopBackend::x11;
        constexpr DesktopBackend gnome = DesktopBackend::gnomeWayland;
        const QString readableDisplay = QStringLiteral("A readable X display lets Tessal share this display.");
        const QString screenCast = QStringLiteral("GNOME's screen sharing service lets Tessal share this display.");
        // Input is missing too, but the card is the same as in the next row; the input card
        // follows once the screen is readable.
        QTest::newRow("both missing") << x11 << false << false << "Finish setting up sharing" << readableDisplay;
        QTest::newRow("screen missing") << x11 << false << true << "Finish setting up sharing" << readableDisplay;
        QTest::newRow("input missing")
            << x11 << true << false << "Set up remote control"
            << "The XTEST extension lets approved devices use the pointer and keyboard.";
        // The empty title stands for no card at all, which the test turns into the expected value
        // of shown.
        QTest::newRow("both allowed") << x11 << true << true << "" << "";
        QTest::newRow("screen missing on GNOME") << gnome << false << true << "Finish setting up sharing" << screenCast;
        QTest::newRow("input missing on GNOME")
            << gnome << true << false << "Set up remote control"
            << "GNOME's remote desktop service lets approved devices use the pointer and keyboard.";
    }

    void setupCard()
    {
        QFETCH(DesktopBackend, desktop);
        QFETCH(bool, screen);
        QFETCH(bool, input);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const TitledCard card = SharingDecision::setupCard(desktop, screen, input);
        QCOMPARE(card.shown, !title.isEmpty());
        QCOMPARE(card.title, title);
        QCOMPARE(card.text, text);
    }

    // An empty placeholder in a row means that the picture is shown in its place; the test derives
    // showImage from that.
    void previewBlock_data()
    {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<bool>("hasImage");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<bool>("canStart");
        QTest::addColumn<bool>("canStop");
        QTest::newRow("no screen access") << false << false << false << false << "Local screen preview"
                                          << "Allow access to your display" << false << false;
        QTest::newRow("idle") << true << false << false << false << "Local screen preview" << "Ready when you are"
                              << true << false;
        // Capture has begun but no picture has come. The placeholder stays, while the button must
        // already offer to stop.
        QTest::newRow("starting, no picture yet") << true << false << true << false << "Local screen preview"
                                                  << "Ready when you are" << false << true;
        QTest::newRow("previewing") << true << false << true << true << "Local screen preview" << "" << false << true;
        // While a device watches, the capture belongs to its session, so the local preview can be
        // neither started nor stopped.
        QTest::newRow("device watching") << true << true << true << true << "Sharing display" << "" << false << false;
    }

    void previewBlock()
    {
        QFETCH(bool, screen);
        QFETCH(bool, connected);
        QFETCH(bool, capturing);
        QFETCH(bool, hasImage);
        QFETCH(QString, title);
        QFETCH(QString, placeholder);
        QFETCH(bool, canStart);
        QFETCH(bool, canStop);
        // The facts are given by position, so a change to the order of the struct's fields must be
        // followed here. The desktop and the last flag are the same for every row.
        const PreviewBlock block = SharingDecision::previewBlock({DesktopBackend::x11, screen, connected, capturing, hasImage, true});
        QCOMPARE(block.title, title);
        QCOMPARE(block.placeholder.title, placeholder);
        QCOMPARE(block.showImage, placeholder.isEmpty());
        QCOMPARE(block.note, connected ? QStringLiteral("Only approved devices can receive video") : QString());
        QCOMPARE(block.canStart, canStart);
        QCOMPARE(block.canStop, canStop);
    }

    // The button depends first on the access. Being paused matters only to a device that may
    // control, and refused input matters only to resuming.
    void controlLine_data()
    {
        QTest::addColumn<std::optional<DeviceAccess>>("access");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("inputAllowed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("enabled");
        const auto control = std::optional(DeviceAccess::viewAndControl);
        QTest::newRow("paused, input allowed") << control << true << true << "Resume control" << "resume" << true;
        // Without input permission there is nothing to resume, so the button keeps its text but is
        // disabled.
        QTest::newRow("paused, input refused") << control << true << false << "Resume control" << "resume" << false;
        QTest::newRow("controlling") << control << false << true << "Stop control" << "stop" << true;
        QTest::newRow("view only") << std::optional(DeviceAccess::viewOnly) << false << true << "Allow control"
                                   << "allow" << true;
        // The pause makes no difference here: a device that may only view is offered control, not
        // a resume.
        QTest::newRow("view only, paused") << std::optional(DeviceAccess::viewOnly) << true << true << "Allow control"
                                           << "allow" << true;
        // A device without any stored approval gets the same button as one that may only view.
        QTest::newRow("no approval") << std::optional<DeviceAccess>() << false << true << "Allow control" << "allow"
                                     << true;
    }

    void controlLine()
    {
        QFETCH(std::optional<DeviceAccess>, access);
        QFETCH(bool, paused);
        QFETCH(bool, inputAllowed);
        QFETCH(QString, button);
        QFETCH(QString, action);
        QFETCH(bool, enabled);
        // The status is paused in every row, even those where control is not paused, so the
        // button's text, action and state are shown to come from the other three facts.
        // controlLineText() covers what the status changes.
        const ControlLine line
            = SharingDecision::controlLine({access, paused, inputAllowed, RemoteControlStatus::paused});
        QCOMPARE(line.buttonText, button);
        QCOMPARE(line.action, action);
        QCOMPARE(line.buttonEnabled, enabled);
    }

    void controlLineText()
    {
        const auto allowed = SharingDecision::controlLine({DeviceAccess::viewAndControl, false, true,
                                                           RemoteControlStatus::allowed});
        QCOMPARE(allowed.text, QStringLiteral("Control ready"));
        QCOMPARE(allowed.icon, QStringLiteral("input-mouse-symbolic"));
        const auto viewOnly
            = SharingDecision::controlLine({DeviceAccess::viewOnly, false, true, RemoteControlStatus::viewOnly});
        // Checks only that the two texts differ, so the view-only wording can change without
        // breaking the test.
        QVERIFY(viewOnly.text != allowed.text);
        QCOMPARE(viewOnly.icon, QStringLiteral("changes-prevent-symbolic"));
    }

    void permissionRows()
    {
        const PermissionRow allowed = SettingsPage::permissionRow(QStringLiteral("T"), QStringLiteral("x"), true);
        QCOMPARE(allowed.status, QStringLiteral("Allowed"));
        const PermissionRow refused = SettingsPage::permissionRow(QStringLiteral("T"), QStringLiteral("x"), false);
        QCOMPARE(refused.status, QStringLiteral("Not allowed"));
        // The icons must differ, so that the state can be told without reading the status.
        QVERIFY(allowed.icon != refused.icon);
    }

    void versionLine()
    {
        // The version comes first and the build follows in brackets.
        QCOMPARE(SettingsPage::versionText(QStringLiteral("0.1.0"), QStringLiteral("42")),
                 QStringLiteral("Version 0.1.0 (42)"));
    }

    // A QR code keeps square modules of whole pixels; a preview just fits.
    void imagePlacement_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSizeF>("item");
        QTest::addColumn<bool>("wholePixels");
        QTest::addColumn<QRectF>("placed");
        // The room would allow 2.5 times the size across and 3 times down; whole pixels bring that
        // to 2, so 200 by 200. Centering leaves (250 - 200) / 2 = 25 at the left and (300 - 200) /
        // 2 = 50 at the top.
        QTest::newRow("code, room for twice") << QSize(100, 100) << QSizeF(250, 300) << true << QRectF(25, 50, 200, 200);
        // Filling the item would need a scale of 0.75, which makes modules of uneven width. The
        // code shrinks by a whole factor instead: 400 / 2 = 200, with 50 left over on each side.
        QTest::newRow("code, too small") << QSize(400, 400) << QSizeF(300, 300) << true << QRectF(50, 50, 200, 200);
        QTest::newRow("code, exact") << QSize(328, 328) << QSizeF(328, 328) << true << QRectF(0, 0, 328, 328);
        // A preview may scale by any fraction. The width decides here: 960 / 1920 = 0.5 gives a
        // height of 540, and (960 - 540) / 2 = 210 is left above and below.
        QTest::newRow("preview, wide") << QSize(1920, 1080) << QSizeF(960, 960) << false << QRectF(0, 210, 960, 540);
        // An item without a size, as before its first layout, gives an empty rectangle.
        QTest::newRow("empty item") << QSize(10, 10) << QSizeF(0, 0) << false << QRectF();
    }

    void imagePlacement()
    {
        QFETCH(QSize, image);
        QFETCH(QSizeF, item);
        QFETCH(bool, wholePixels);
        QFETCH(QRectF, placed);
        QCOMPARE(ImageItem::placement(image, item, wholePixels), placed);
    }
};

// The functions under test are called directly and open no window, so this runs without a display.
QTEST_GUILESS_MAIN(SharingDecisionTest)
#include "tst_SharingDecision.moc"
