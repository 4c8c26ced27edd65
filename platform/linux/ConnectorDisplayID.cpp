#include "platform/linux/ConnectorDisplayID.h"

quint32 connectorDisplayID(const QString& connector)
{
    // FNV-1a: stable across runs and builds, unlike qHash.
    quint32 hash = 2166136261u;
    for (const char byte : connector.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash;
}
