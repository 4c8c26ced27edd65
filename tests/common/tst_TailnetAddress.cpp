/*
 * Tests two rules on address text: whether it is a Tailscale address, and whether it is that or
 * loopback. Each row gives the text and both expected answers, and one test function checks both.
 * Most rows are near misses, at the edges of the ranges or in the spelling.
 */
#include "common/TailnetAddress.h"

#include <QTest>

class TailnetAddressTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tailscale");
        QTest::addColumn<bool>("tailscaleOrLoopback");

        QTest::newRow("loopback v4") << "127.0.0.1" << false << true;
        QTest::newRow("loopback v6") << "::1" << false << true;
        QTest::newRow("other loopback v4") << "127.0.0.2" << false << false;
        // The same address as "::1" but refused, so loopback goes by exact spelling. Tailscale
        // IPv6 addresses may be written in full, as a later row shows.
        QTest::newRow("loopback v6 long form") << "0:0:0:0:0:0:0:1" << false << false;
        // A /10 fixes the first octet and the top two bits of the second, so the second runs from
        // 64 (01000000) to 127 (01111111); 63 and 128 fall outside.
        QTest::newRow("lowest of 100.64/10") << "100.64.0.0" << true << true;
        QTest::newRow("inside 100.64/10") << "100.64.0.1" << true << true;
        QTest::newRow("highest of 100.64/10") << "100.127.255.255" << true << true;
        QTest::newRow("below 100.64/10") << "100.63.255.255" << false << false;
        QTest::newRow("above 100.64/10") << "100.128.0.1" << false << false;
        QTest::newRow("private LAN") << "192.168.1.4" << false << false;
        QTest::newRow("tailscale v6") << "fd7a:115c:a1e0::1" << true << true;
        QTest::newRow("tailscale v6 upper case") << "FD7A:115C:A1E0:AB12::5" << true << true;
        QTest::newRow("tailscale v6 full") << "fd7a:115c:a1e0:0:0:0:0:1" << true << true;
        // The third group differs from a1e0 in its last bit alone, so all 16 bits of that group
        // have to be compared.
        QTest::newRow("neighbour of tailscale v6") << "fd7a:115c:a1e1::1" << false << false;
        QTest::newRow("link local v6") << "fe80::1" << false << false;
        QTest::newRow("v6 with zone") << "fd7a:115c:a1e0::1%lo" << false << false;
        QTest::newRow("bracketed v6") << "[fd7a:115c:a1e0::1]" << false << false;
        QTest::newRow("with port") << "100.64.0.1:48223" << false << false;
        QTest::newRow("leading space") << " 100.64.0.1" << false << false;
        QTest::newRow("trailing newline") << "100.64.0.1\n" << false << false;
        // Code that treats the text as a C string would stop at the NUL and see a valid address.
        QTest::newRow("embedded NUL") << QStringLiteral("100.64.0.1") + QChar(0) + QStringLiteral("junk") << false << false;
        // Some parsers read a leading zero as octal, which would make 064 mean 52.
        QTest::newRow("leading zero octet") << "100.064.0.1" << false << false;
        // The classic inet_aton form would expand this to 100.64.0.1.
        QTest::newRow("short v4") << "100.64.1" << false << false;
        QTest::newRow("host name") << "my-mac.tail1234.ts.net" << false << false;
        QTest::newRow("empty") << "" << false << false;
        // Unicode counts these characters as digits, but they are not ASCII digits.
        QTest::newRow("full-width digits") << QStringLiteral("１００.64.0.1") << false << false;
    }

    void rules()
    {
        QFETCH(QString, text);
        QFETCH(bool, tailscale);
        QFETCH(bool, tailscaleOrLoopback);
        QCOMPARE(isTailscaleAddress(text), tailscale);
        QCOMPARE(isTailscaleOrLoopbackAddress(text), tailscaleOrLoopback);
    }
};

QTEST_GUILESS_MAIN(TailnetAddressTest)
#include "tst_TailnetAddress.moc"
