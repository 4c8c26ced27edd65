// The permission flags the window shows: false until first looked at, then
// what the platform says, notifying only when a flag really changes.
#include "host/HostPermissions.h"

#include "../support/FakeCaptureService.h"
#include "../support/FakeInputPlatform.h"

#include <QSignalSpy>
#include <QTest>

class HostPermissionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void flagsFollowThePlatformOnlyWhenLookedAt()
    {
        FakeCaptureService capture;
        FakeAccessibilityTrust accessibility;
        HostPermissions permissions(capture, accessibility);
        QSignalSpy screen(&permissions, &HostPermissions::screenRecordingAllowedChanged);
        QSignalSpy input(&permissions, &HostPermissions::accessibilityAllowedChanged);
        QVERIFY(!permissions.screenRecordingAllowed());
        QVERIFY(!permissions.accessibilityAllowed());

        permissions.recheck();
        QVERIFY(permissions.screenRecordingAllowed());
        QVERIFY(permissions.accessibilityAllowed());
        permissions.recheck();
        QCOMPARE(screen.size(), 1);
        QCOMPARE(input.size(), 1);

        // Withdrawn meanwhile: seen at the next look, which is all a request can do here.
        accessibility.trusted = false;
        QVERIFY(permissions.accessibilityAllowed());
        permissions.requestAccessibility();
        QVERIFY(!permissions.accessibilityAllowed());
        capture.allowed = false;
        permissions.requestScreenRecording();
        QVERIFY(!permissions.screenRecordingAllowed());
        QCOMPARE(screen.size(), 2);
        QCOMPARE(input.size(), 2);
    }
};

QTEST_GUILESS_MAIN(HostPermissionsTest)
#include "tst_HostPermissions.moc"
