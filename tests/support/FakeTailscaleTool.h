/*
 * Builds a runnable shell script in a temporary folder and hands out settings that point a
 * TailscaleTool at it. The constructor writes the script once; setStatus() then changes what its
 * next run prints, and runs() counts the lines the script has appended to its log. Script and test
 * share nothing but files in that folder, which QTemporaryDir removes with the object.
 */
#pragma once

#include "tailnet/TailscaleTool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// A stand-in for the Tailscale tool in a private folder: a script that counts
// its runs and prints whatever status the test wrote last.
class FakeTailscaleTool {
public:
    FakeTailscaleTool()
    {
        QDir(m_dir.path()).mkdir(QStringLiteral("out"));
        QFile script(path(QStringLiteral("tailscale")));
        if (!script.open(QIODevice::WriteOnly))
            qFatal("cannot write the fake Tailscale tool");
        script.write("#!/bin/sh\n"
                     "HERE='" + QFile::encodeName(m_dir.path()) + "'\n"
                     "echo run >> \"$HERE/runs\"\n"
                     "cat \"$HERE/status.json\"\n");
        // Closing flushes the text and lets it run: Linux refuses to execute a file still open for
        // writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    TailscaleTool::Settings settings() const
    {
        TailscaleTool::Settings settings;
        settings.searchPaths = {path(QStringLiteral("tailscale"))};
        settings.outputDirectory = path(QStringLiteral("out"));
        return settings;
    }

    void setStatus(const QByteArray& json)
    {
        QFile file(path(QStringLiteral("status.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    int runs() const
    {
        QFile file(path(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};
