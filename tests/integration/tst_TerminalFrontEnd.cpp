// The terminal front end on real parts, driven through a pipe as its standard
// input with its output captured: the X11 services on a private Xvfb, the
// keychain in a private gnome-keyring, TLS on a Tailscale address that only
// this test's network namespace has, a fake Tailscale tool that reports it,
// the protocol test client as the new device and a decoding video receiver.
// The QR code printed in the terminal is drawn into an image and read with zbar.
#include "terminal/TerminalFrontEnd.h"

#include "host/HostSession.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "session/PairingInvitation.h"
#include "session/SecureSession.h"
#include "support/RealHostParts.h"
#include "support/QrReader.h"
#include "support/TailscaleStatusJson.h"
#include "support/ViewingDevice.h"
#include "terminal/LineReader.h"
#include "terminal/QrHalfBlocks.h"
#include "terminal/StatusLines.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The address with-tailnet-address gives this test's loopback, and the fake tool reports.
const QString kTailnetAddress = RealHostParts::kTailnetAddress;
// SGR codes for a black foreground on a bright white background. printedCode() knows a QR line by
// this prefix together with the reset below as its suffix, so both strings must match the printed
// bytes exactly.
const QString kDarkOnLight = QStringLiteral("\x1b[30;107m");
const QString kPlainColours = QStringLiteral("\x1b[0m");
constexpr int kWait = RealHostParts::kWait;
// Pixels per module in the image zbar reads.
constexpr int kModulePixels = 4;

// Draws half-block lines as a camera would see them on a light terminal:
// two module rows per line, dark where a half is drawn.
QImage drawHalfBlocks(const QStringList& lines)
{
    // The first line sets the width of the image, so no line may be longer than it. With 4 pixels
    // per module, 20 lines of 40 characters give an image 160 pixels wide and 160 high, since a
    // line holds two module rows.
    const int columns = lines.isEmpty() ? 0 : int(lines.first().size());
    QImage image(columns * kModulePixels, int(lines.size()) * 2 * kModulePixels, QImage::Format_Grayscale8);
    // Everything starts white. The loops below write dark pixels only, so spaces and undrawn
    // halves stay light, as does the margin round the code.
    image.fill(255);
    for (int line = 0; line < lines.size(); ++line) {
        for (int column = 0; column < lines[line].size(); ++column) {
            const QChar c = lines[line][column];
            // U+2588 is the full block and sets both halves, U+2580 the upper half and U+2584 the
            // lower half. Any other character leaves both halves light.
            const bool upper = c == u'\u2588' || c == u'\u2580';
            const bool lower = c == u'\u2588' || c == u'\u2584';
            for (int half = 0; half < 2; ++half) {
                if (!(half == 0 ? upper : lower))
                    continue;
                const int top = (line * 2 + half) * kModulePixels;
                for (int y = top; y < top + kModulePixels; ++y)
                    std::fill_n(image.scanLine(y) + column * kModulePixels, kModulePixels, 0);
            }
        }
    }
    return image;
}

} // namespace

// One host and one front end serve all the tests, which run in the order they are declared. The
// pairing test leaves behind the approved device that later tests connect with, and the last test
// closes the input, after which no command can be typed. A new test that types commands must
// therefore stand before endOfInputStopsSharing().
class TerminalFrontEndTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    // Not owned: it comes from m_host->secure() and must not be used once m_host is reset.
    SecureSession* m_secure = nullptr;
    // The pipe that stands in for standard input: LineReader reads from [0] and type() writes to
    // [1]. A value of -1 marks an end that is not open, which cleanupTestCase() skips.
    int m_input[2] = {-1, -1};
    std::unique_ptr<LineReader> m_reader;
    // Collects everything printed during the whole run. It is not cleared between tests, so the
    // offsets from mark() stay valid.
    QBuffer m_output;
    std::unique_ptr<StatusLines> m_lines;
    std::unique_ptr<TerminalFrontEnd> m_frontEnd;
    // The identity approved in pairingFromTheTerminal(). It is empty until then, so the tests that
    // need an approved device check it first and fail when run on their own.
    std::optional<DeviceIdentity::Saved> m_pairedDevice;

    // Sends one command as a user would, with the newline that completes it. It returns once the
    // bytes are in the pipe, not when the command has run, so callers take a mark() first and then
    // wait for the output or state they expect.
    void type(const QByteArray& line)
    {
        const QByteArray bytes = line + '\n';
        QCOMPARE(::write(m_input[1], bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }

    // An offset in bytes, not characters. outputSince() cuts the raw bytes before decoding them,
    // so the half blocks, three bytes each in UTF-8, do not shift it.
    qsizetype mark() const { return m_output.data().size(); }
    QString outputSince(qsizetype mark) const { return QString::fromUtf8(m_output.data().mid(mark)); }
    // Blank lines are dropped, so an index into the result counts only lines with text.
    QStringList linesSince(qsizetype mark) const { return outputSince(mark).split(u'\n', Qt::SkipEmptyParts); }

    // The QR lines printed since `mark`, without their colours.
    QStringList printedCode(qsizetype mark) const
    {
        QStringList code;
        for (const QString& line : linesSince(mark)) {
            // The prefix is 9 characters and the suffix 4, so a printed line of 58 characters
            // yields 45 columns of modules. Spaces at either end are kept, because they are light
            // modules.
            if (line.startsWith(kDarkOnLight) && line.endsWith(kPlainColours))
                code.append(line.mid(kDarkOnLight.size()).chopped(kPlainColours.size()));
        }
        return code;
    }

    // For a device that is already approved: the host's hello comes without a pairing proof. Only
    // after the device answers with its own hello for the display is the session expected to count
    // as connected.
    void connectDisplay(ViewingDevice& device)
    {
        QVERIFY(device.client.connectTo(kTailnetAddress, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
    }

    void expectVideoAndControl(ViewingDevice& device)
    {
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWait);
        // The last state counts, as others may have come before it. The check for an empty list
        // must come first, because last() needs an element.
        QTRY_VERIFY_WITH_TIMEOUT(!device.controlStates().isEmpty()
                                     && device.controlStates().last() == RemoteControlStatus::allowed,
                                 kWait);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        // Set before the front end starts, so that the address is there to be reported when the
        // host looks for one to listen on.
        m_parts.tool.setStatus(tailscale_json::bytes(tailscale_json::running()));

        auto* secure = m_parts.makeSecureSession();
        QVERIFY(secure->loadTrust().ok());
        m_host = std::make_unique<HostSession>(secure, m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();

        QCOMPARE(::pipe(m_input), 0);
        m_reader = std::make_unique<LineReader>(m_input[0]);
        QVERIFY(m_output.open(QIODevice::WriteOnly));
        m_lines = std::make_unique<StatusLines>(m_host.get(), &m_output);
        // The front end is given plain pointers to the host, the reader and the lines, so all
        // three are built before it and must outlive it.
        m_frontEnd = std::make_unique<TerminalFrontEnd>(m_host.get(), m_reader.get(), m_lines.get(),
                                                        QStringLiteral("Test computer"));
        m_frontEnd->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->listenerReady(), kWait);
        QCOMPARE(m_secure->boundAddress(), kTailnetAddress);
        // Searched from offset 0, as this line belongs to what is printed at the start.
        QVERIFY(outputSince(0).contains(QStringLiteral("This computer: ") + m_secure->identityFingerprint() + u'\n'));
    }

    // Takes things down in the reverse order of their making: the front end before the objects it
    // was given, the reader before its descriptor is closed, and the host before the parts it was
    // built from.
    void cleanupTestCase()
    {
        m_frontEnd.reset();
        m_lines.reset();
        m_reader.reset();
        for (const int descriptor : m_input) {
            if (descriptor >= 0)
                ::close(descriptor);
        }
        m_host.reset();
        m_parts.close();
    }

    // A new device scans the code off the terminal, is approved there for
    // control, and sees and may use this computer.
    void pairingFromTheTerminal()
    {
        // Taken before typing, so that nothing the command prints can fall ahead of the mark.
        const qsizetype beforePair = mark();
        type("pair");
        QTRY_VERIFY_WITH_TIMEOUT(!printedCode(beforePair).isEmpty(), kWait);
        QVERIFY(m_secure->pairingInvitation());
        // Kept as a copy, because the invitation is gone from the session once the device is
        // approved.
        const QByteArray invitation = *invitationJSON(*m_secure->pairingInvitation());
        const QStringList printed = linesSince(beforePair);
        QCOMPARE(printed.at(0), QStringLiteral("Add device"));
        QCOMPARE(printed.at(1), QStringLiteral("On your device, open Tessal, tap Add computer, and scan this code. "
                                               "Keep this window open to approve the device."));
        static const QRegularExpression countdown(QStringLiteral("^Expires in (\\d+) seconds$"));
        const auto counted = countdown.match(printed.last());
        QVERIFY2(counted.hasMatch(), qPrintable(printed.last()));
        // The count may have run down by as much as ten seconds from 60 on a slow machine before
        // it is read here.
        QVERIFY(counted.captured(1).toInt() >= 50 && counted.captured(1).toInt() <= 60);

        // What a camera reads off the terminal is exactly the invitation.
        const QList<QByteArray> scanned = readQrCodes(drawHalfBlocks(printedCode(beforePair)));
        QCOMPARE(scanned.size(), 1);
        QCOMPARE(scanned.first(), invitation);

        // Kept in the member rather than a local, so that later tests can come back as this same
        // device.
        m_pairedDevice = DeviceIdentity::generate().value();
        ViewingDevice device(m_pairedDevice);
        QVERIFY(device.client.connectTo(kTailnetAddress, m_parts.port));
        // The client is connected at this point, but the host's hello is still held back. That is
        // why connectDisplay(), which waits for the hello first, cannot be used here.
        QTRY_COMPARE_WITH_TIMEOUT(device.client.state(), TestClient::State::connected, kWait);
        const qsizetype beforeProof = mark();
        // The proof is made from the bytes read off the image, not from the session's invitation,
        // so the printed code itself is what gets the device in.
        QVERIFY(device.client.sendPairingProof(scanned.first()));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("pairPending")).isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(outputSince(beforeProof).contains(QStringLiteral("A device wants to connect\n")), kWait);
        const QString prompt = outputSince(beforeProof);
        QVERIFY(prompt.contains(QStringLiteral(
            "A device wants to connect\n"
            "This device scanned your current pairing code. Approve it only if you just scanned the code on your "
            "device.\n"
            "Device identity: %1\n"
            "  approve control   Approve & allow control\n"
            "  approve view      Approve view only\n"
            "  reject            Reject\n")
                                    .arg(device.client.fingerprint())));
        // Waiting for approval gives no access yet: the device has no entry until the user
        // answers.
        QVERIFY(m_secure->accessForDevice(device.client.fingerprint()) == std::nullopt);

        type("approve control");
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        QCOMPARE(m_secure->accessForDevice(device.client.fingerprint()), DeviceAccess::viewAndControl);
        // Approval uses up the code: both the pairing view and the invitation behind it are closed
        // without a "done" being typed.
        QVERIFY(!m_frontEnd->pairing()->isOpen());
        QVERIFY(!m_secure->pairingInvitation());

        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        expectVideoAndControl(device);

        const qsizetype beforeEnd = mark();
        type("end");
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
        QCOMPARE(m_secure->status(), QStringLiteral("Session ended on this computer · Listener ready"));
        QTRY_VERIFY_WITH_TIMEOUT(
            outputSince(beforeEnd).contains(QStringLiteral("Secure session: Session ended on this computer")), kWait);
    }

    // The approved device comes back on its own, straight through the TLS check.
    void approvedDeviceConnectsForDisplay()
    {
        // Depends on pairingFromTheTerminal() having run and approved this identity.
        QVERIFY(m_pairedDevice);
        ViewingDevice device(m_pairedDevice);
        connectDisplay(device);
        expectVideoAndControl(device);
        device.client.close();
        // Waits for the host to notice the close, because the next test expects "end" to find no
        // device connected.
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
    }

    // Each row is a typed line and the whole output it must cause. A word that is no complete
    // command, such as "approve", is unknown, while a known command with wrong arguments, such as
    // "stop now", gets its usage line.
    void badCommandChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown") << QByteArray("share everything")
                                 << QStringLiteral("Unknown command \"share everything\". Type help to list the commands.");
        QTest::newRow("half a command") << QByteArray("approve")
                                        << QStringLiteral("Unknown command \"approve\". Type help to list the commands.");
        QTest::newRow("an argument too many") << QByteArray("stop now") << QStringLiteral("Usage: stop");
        QTest::newRow("no device") << QByteArray("revoke") << QStringLiteral("Usage: revoke DEVICE");
        QTest::newRow("unknown device") << QByteArray("revoke 0000")
                                        << QStringLiteral("No approved device matches \"0000\". Type devices to list them.");
        QTest::newRow("nothing to approve") << QByteArray("approve control")
                                            << QStringLiteral("No device is waiting for approval.");
        QTest::newRow("nothing to end") << QByteArray("end") << QStringLiteral("No device is connected.");
        QTest::newRow("no code on show") << QByteArray("done") << QStringLiteral("No pairing code is on show.");
        QTest::newRow("already sharing") << QByteArray("start") << QStringLiteral("Already sharing.");
    }

    void badCommandChangesNothing()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        QVERIFY(m_secure->listenerReady());
        // The state before the command, compared again afterwards. The rows rely on the host
        // sharing with no device connected, none waiting and no code on show.
        const QString status = m_secure->status();
        const QStringList trusted = m_secure->trusted();
        const QVariantMap access = m_secure->deviceAccessMap();

        const qsizetype before = mark();
        type(line);
        // Empty output does not end in a newline, so this waits for at least one finished line.
        QTRY_VERIFY_WITH_TIMEOUT(outputSince(before).endsWith(u'\n'), kWait);
        // Anything else the command might print would come in the same turn of the event loop.
        QTest::qWait(100);
        QCOMPARE(outputSince(before), error + u'\n');
        QVERIFY(m_secure->listenerReady());
        QCOMPARE(m_secure->status(), status);
        QCOMPARE(m_secure->trusted(), trusted);
        QCOMPARE(m_secure->deviceAccessMap(), access);
        QVERIFY(!m_secure->pairingInvitation());
        QVERIFY(!m_frontEnd->pairing()->isOpen());
    }

    // autostart on writes the login start entry and says when the user
    // service starts the host at login as well; autostart off removes it.
    void autostartSaysWhenTheServiceStartsTheHost_data()
    {
        QTest::addColumn<bool>("service");
        QTest::newRow("no service") << false;
        QTest::newRow("service enabled") << true;
    }

    void autostartSaysWhenTheServiceStartsTheHost()
    {
        QFETCH(bool, service);
        // The test's own home (with-keyring's), as the host finds it.
        const QDir config(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
        const QString wants = config.filePath(QStringLiteral("systemd/user/graphical-session.target.wants"));
        const QString unit = config.filePath(QStringLiteral("systemd/user/tessal-host.service"));
        // Set up before anything is created, so the files go even when a check below returns
        // early. Otherwise an enabled service would be left in this home for whatever runs next.
        const auto removeService = qScopeGuard([&] {
            QDir(wants).removeRecursively();
            QFile::remove(unit);
        });
        if (service) {
            QVERIFY(QDir().mkpath(wants));
            QFile file(unit);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A link to the unit in the target's wants directory is how systemd records an enabled
            // user unit. The unit file itself stays empty here, as only its presence is set up.
            QVERIFY(QFile::link(unit, wants + QStringLiteral("/tessal-host.service")));
        }
        const QString entry = config.filePath(QStringLiteral("autostart/tessal-host.desktop"));
        // The lines without their times.
        const auto printedSince = [this](qsizetype mark) {
            // Turns "12:34:56  At login: …" into "At login: …". The multiline option lets ^ match
            // at the start of every line and not just the first.
            return outputSince(mark).remove(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  "),
                                                               QRegularExpression::MultilineOption));
        };

        qsizetype before = mark();
        type("autostart on");
        const QString on = QStringLiteral("At login: The host starts and shares when you log in.\n");
        const QString note = service ? QStringLiteral("At login: The user service tessal-host is enabled and starts "
                                                      "the host when you log in; with this on as well, the second "
                                                      "host to start stops at once. Keep one of them (systemctl "
                                                      "--user disable tessal-host turns the service off).\n")
                                     : QString();
        // The whole text is compared, so in the row without a service the note is empty and only
        // the first line is expected.
        QTRY_COMPARE_WITH_TIMEOUT(printedSince(before), on + note, kWait);
        QVERIFY(QFile::exists(entry));

        before = mark();
        type("autostart off");
        QTRY_COMPARE_WITH_TIMEOUT(printedSince(before), QStringLiteral("At login: The host does not start at login.\n"),
                                  kWait);
        QVERIFY(!QFile::exists(entry));
    }

    // Last: the input ends while a device watches.
    void endOfInputStopsSharing()
    {
        QVERIFY(m_pairedDevice);
        ViewingDevice device(m_pairedDevice);
        connectDisplay(device);
        expectVideoAndControl(device);

        // Connected before the input is closed, so the signal cannot be missed.
        QSignalSpy finished(m_frontEnd.get(), &TerminalFrontEnd::finished);
        const qsizetype before = mark();
        // Closing the only write end gives the reader its end of input. The read end stays open
        // until cleanupTestCase().
        QCOMPARE(::close(m_input[1]), 0);
        // Marks the end as closed, so that cleanupTestCase() does not close the same number twice.
        m_input[1] = -1;
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWait);
        // These are checked without waiting: sharing must already have stopped when finished is
        // emitted. The preview and the remote device may take longer, so they are waited for
        // below.
        QVERIFY(!m_secure->listening());
        QVERIFY(!m_secure->connected());
        QCOMPARE(m_secure->status(), QStringLiteral("Stopped"));
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::idle, kWait);
        // Either state will do, as the client may see the host's stop as an orderly close or as a
        // broken connection.
        QTRY_VERIFY_WITH_TIMEOUT(device.client.state() == TestClient::State::closed
                                     || device.client.state() == TestClient::State::failed,
                                 kWait);
        QVERIFY(outputSince(before).contains(QStringLiteral("Secure session: Stopped\n")));
    }
};

// Runs on a QCoreApplication, with no GUI platform. Drawing the code into a QImage needs none.
QTEST_GUILESS_MAIN(TerminalFrontEndTest)
#include "tst_TerminalFrontEnd.moc"
