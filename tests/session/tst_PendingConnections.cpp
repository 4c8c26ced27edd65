// Which pending connection goes when a new one would pass a bound, as a
// table: the connections under way (their source and standing, oldest
// first) and the newcomer's source, against the one that must go.
#include "session/PendingConnections.h"

#include "../support/FakeSessionConnection.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

using Standing = PendingConnection::Standing;

// One letter a machine: a lower-case letter is an IPv4 address, the same
// letter in upper case is that address as a dual-stack listener reports it.
QString addressOf(QChar letter)
{
    const int host = letter.toLower().unicode() - 'a' + 1;
    return (letter.isUpper() ? QStringLiteral("::ffff:100.64.0.%1") : QStringLiteral("100.64.0.%1")).arg(host);
}

Standing standingOf(QChar letter)
{
    if (letter == u'k')
        return Standing::approved;
    if (letter == u'p')
        return Standing::pairing;
    return Standing::handshaking;
}

} // namespace

class PendingConnectionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "a:h" is a connection from a in its handshake, "a:p" one through TLS on
    // the pairing code with its proof still owed, "a:k" an approved device's.
    void whichOneGoes_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QChar>("newcomer");
        QTest::addColumn<int>("goes"); // index into `pending`, -1 for none

        QTest::newRow("room left: none goes") << "a:h b:p" << QChar(u'c') << -1;

        // A source at its bound turns over its own.
        QTest::newRow("one source, handshakes: the oldest") << "a:h b:h a:h" << QChar(u'a') << 0;
        QTest::newRow("one source: on the code before a handshake") << "a:h a:p" << QChar(u'a') << 1;
        QTest::newRow("one source: unproven before approved") << "a:k a:h" << QChar(u'a') << 1;
        QTest::newRow("one source, both approved: the oldest") << "a:k a:k" << QChar(u'a') << 0;

        // A full table: the source holding the most gives one up.
        QTest::newRow("full: the source with the most, not the oldest handshake")
            << "a:h c:p b:h d:p b:h e:p f:p g:p" << QChar(u'i') << 2;
        QTest::newRow("full: the newcomer counts with its source")
            << "b:h c:h a:h d:h e:h f:h g:h i:p" << QChar(u'a') << 2;
        QTest::newRow("full, one each: on the code before a handshake")
            << "a:h b:h c:h d:h e:p f:h g:p i:h" << QChar(u'j') << 4;
        QTest::newRow("full, one each, all handshakes: the oldest")
            << "a:h b:h c:h d:h e:h f:h g:h i:h" << QChar(u'j') << 0;
        QTest::newRow("full: an approved device's kept while others are unproven")
            << "a:k a:k b:h c:p d:h e:h f:h g:h" << QChar(u'i') << 3;
        QTest::newRow("full of approved: the oldest of the source with the most")
            << "a:k b:k b:k c:k d:k e:k f:k g:k" << QChar(u'i') << 1;

        // An IPv4 machine is one source however the listener writes its address.
        QTest::newRow("one source, once written IPv4-mapped") << "a:h A:h" << QChar(u'a') << 0;
        QTest::newRow("newcomer written IPv4-mapped") << "a:p a:h" << QChar(u'A') << 0;
        QTest::newRow("full: an IPv4-mapped pair is the source with the most")
            << "b:h A:h a:h c:p d:p e:p f:p g:p" << QChar(u'i') << 1;
    }

    void whichOneGoes()
    {
        QFETCH(QString, pending);
        QFETCH(QChar, newcomer);
        QFETCH(int, goes);

        PendingConnections connections(0ms);
        QList<std::shared_ptr<FakeSessionConnection>> made;
        const auto add = [&](QChar source, Standing standing) {
            auto connection = std::make_shared<FakeSessionConnection>();
            connection->address = addressOf(source);
            made.append(connection);
            QVERIFY(connections.mayAccept(connection->address, made.size()));
            connections.add(std::make_unique<PendingConnection>(connection, made.size(), PendingConnection::Reports{}))
                ->judge(standing, {});
        };
        for (const QString& entry : pending.split(u' ')) {
            add(entry.at(0), standingOf(entry.at(2)));
            QVERIFY(!made.last()->cancelled); // nothing goes while the table fills
        }
        const qsizetype before = connections.size();
        add(newcomer, Standing::handshaking);

        QCOMPARE(connections.size(), goes < 0 ? before + 1 : before);
        for (qsizetype i = 0; i < made.size(); ++i)
            QVERIFY2(made[i]->cancelled == (i == goes), qPrintable(QStringLiteral("connection %1").arg(i)));
    }

    void sourceOfAPeerAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("source");
        QTest::newRow("IPv4") << "127.0.0.2" << "127.0.0.2";
        QTest::newRow("IPv4-mapped IPv6") << "::ffff:127.0.0.2" << "127.0.0.2";
        QTest::newRow("IPv4-mapped, upper case") << "::FFFF:100.64.0.1" << "100.64.0.1";
        QTest::newRow("IPv6, written in full") << "FD7A:115C:A1E0:0:0:0:0:1" << "fd7a:115c:a1e0::1";
        QTest::newRow("IPv6 loopback") << "::1" << "::1";
        QTest::newRow("not an address: kept as given") << "peer" << "peer";
    }

    void sourceOfAPeerAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, source);
        QCOMPARE(PendingConnection::sourceOf(address), source);
    }

    // The spacing between two connections of one source holds whichever way
    // its address is written.
    void spacingIsPerSource()
    {
        PendingConnections connections(1000ms);
        QVERIFY(connections.mayAccept(QStringLiteral("100.64.0.1"), 0));
        QVERIFY(!connections.mayAccept(QStringLiteral("::ffff:100.64.0.1"), 500));
        QVERIFY(connections.mayAccept(QStringLiteral("100.64.0.2"), 500));
        QVERIFY(connections.mayAccept(QStringLiteral("::ffff:100.64.0.1"), 1000));
    }
};

QTEST_GUILESS_MAIN(PendingConnectionsTest)
#include "tst_PendingConnections.moc"
