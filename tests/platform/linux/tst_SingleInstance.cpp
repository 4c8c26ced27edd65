// The lock that keeps a second host out, on a runtime folder of the test's own.
#include "platform/linux/SingleInstance.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(SingleInstance::Claim)

namespace {

SingleInstance::Claim claimIn(SingleInstance& instance)
{
    const Result<SingleInstance::Claim> claim = instance.claim();
    if (!claim.ok())
        qFatal("%s", qPrintable(claim.error().description()));
    return claim.value();
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row claims with a fresh host in the same folder after the first
    // one took the lock and, where it says so, went.
    void oneHostHoldsTheLock_data()
    {
        QTest::addColumn<bool>("firstGone");
        QTest::addColumn<SingleInstance::Claim>("second");
        QTest::newRow("first still running") << false << SingleInstance::Claim::heldElsewhere;
        QTest::newRow("first gone") << true << SingleInstance::Claim::claimed;
    }

    void oneHostHoldsTheLock()
    {
        QFETCH(bool, firstGone);
        QFETCH(SingleInstance::Claim, second);
        QTemporaryDir runtime;
        auto first = std::make_unique<SingleInstance>(runtime.path());
        QCOMPARE(claimIn(*first), SingleInstance::Claim::claimed);
        // Claiming again keeps it.
        QCOMPARE(claimIn(*first), SingleInstance::Claim::claimed);
        QVERIFY(QFile::exists(runtime.filePath(QStringLiteral("tessal-host.lock"))));
        if (firstGone)
            first.reset();
        SingleInstance next(runtime.path());
        QCOMPARE(claimIn(next), second);
    }

    // A program the host started (a terminal for a remote user) outlives
    // it without keeping the lock: the next host starts.
    void aStartedProgramDoesNotKeepTheLock()
    {
        QTemporaryDir runtime;
        auto host = std::make_unique<SingleInstance>(runtime.path());
        QCOMPARE(claimIn(*host), SingleInstance::Claim::claimed);
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        host.reset();
        SingleInstance next(runtime.path());
        QCOMPARE(claimIn(next), SingleInstance::Claim::claimed);
        child.kill();
        QVERIFY(child.waitForFinished());
    }

    void saysWhenTheFolderIsMissing()
    {
        QTemporaryDir runtime;
        SingleInstance instance(runtime.filePath(QStringLiteral("gone")));
        const Result<SingleInstance::Claim> claim = instance.claim();
        QVERIFY(!claim.ok());
        QCOMPARE(claim.error().description(),
                 QStringLiteral("The lock file %1/gone/tessal-host.lock could not be opened: No such file or directory")
                     .arg(runtime.path()));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_SingleInstance.moc"
