#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A P-256 key and self-signed certificate made by the openssl tool in a
// temporary folder, for `openssl s_client -cert … -key …` as a second,
// independent TLS peer.
struct OpensslPeerFiles {
    QString key;
    QString certificate;
    // The certificate's DER bytes; empty when the tool failed.
    QByteArray der;

    static OpensslPeerFiles make(const QTemporaryDir& directory)
    {
        OpensslPeerFiles files{directory.filePath(QStringLiteral("key.pem")),
                               directory.filePath(QStringLiteral("certificate.pem")), {}};
        const QString derPath = directory.filePath(QStringLiteral("certificate.der"));
        const int made = QProcess::execute(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), files.key, QStringLiteral("-out"), files.certificate, QStringLiteral("-subj"),
             QStringLiteral("/CN=peer"), QStringLiteral("-days"), QStringLiteral("1")});
        const int converted = made != 0 ? made
                                        : QProcess::execute(QStringLiteral("openssl"),
                                                            {QStringLiteral("x509"), QStringLiteral("-in"), files.certificate,
                                                             QStringLiteral("-outform"), QStringLiteral("DER"),
                                                             QStringLiteral("-out"), derPath});
        QFile der(derPath);
        if (converted == 0 && der.open(QIODevice::ReadOnly))
            files.der = der.readAll();
        return files;
    }
};
