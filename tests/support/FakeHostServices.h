#pragma once

#include "host/HostSession.h"
#include "support/FakeCaptureService.h"
#include "support/FakeInputPlatform.h"
#include "support/FakePowerSources.h"
#include "support/FakeStartAtLogin.h"
#include "support/RecordingEventPoster.h"

// Every system service the host runs on, as fakes a test sets and reads: a
// fresh set per test. Display 7 is active at 1280x800 and input is trusted.
struct FakeHostServices {
    static constexpr quint32 kDisplayID = 7;

    FakeHostServices() { displays.active = {{kDisplayID, QRectF(0, 0, 1280, 800)}}; }

    HostServices services() { return {capture, poster, displays, accessibility, workspace, power, startAtLogin}; }

    FakeCaptureService capture;
    RecordingEventPoster poster;
    FakeDisplayLayout displays;
    FakeAccessibilityTrust accessibility;
    FakeWorkspaceLauncher workspace;
    FakePowerSources power;
    FakeStartAtLogin startAtLogin;
};
