// Tessal Host entry point. The window is not built yet: for now the host
// reports this computer's battery as a directory session would carry it, and
// says plainly what is still missing.
#include "platform/linux/SysfsPowerSources.h"
#include "tailnet/ComputerBattery.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));

    QTextStream out(stdout);
    out << "Tessal Host " << QStringLiteral(TESSAL_VERSION) << "\n"
        << "This build has the session wire format and the device directory; the window, "
           "the secure listener and screen sharing are not built yet, so nothing is shared.\n";

    const SysfsPowerSources powerSources;
    const auto battery = readComputerBattery(powerSources, PointInTime::now());
    if (battery) {
        out << "Battery as a directory would report it: "
            << QJsonDocument(battery->toJson()).toJson(QJsonDocument::Compact) << "\n";
    } else {
        out << "No internal battery found: a directory would carry no battery.\n";
    }
    return 0;
}
