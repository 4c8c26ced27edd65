/*
 * Tests assignObservable, which stores a new value in a member and emits the given change signal.
 * Model is a minimal object with one such property; the tests watch its signal to check when it
 * fires and what observers then read.
 */
#include "common/ObservableProperty.h"

#include <QObject>
#include <QSignalSpy>
#include <QTest>

class Model : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
public:
    QString text() const { return m_text; }
    // Returns true if the value changed, false if it was already equal.
    bool setText(const QString& text) { return assignObservable(this, m_text, text, &Model::textChanged); }
Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
};

class ObservablePropertyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void notifiesOnlyOnChange()
    {
        Model model;
        QSignalSpy changes(&model, &Model::textChanged);
        QVERIFY(model.setText(QStringLiteral("a")));
        QVERIFY(!model.setText(QStringLiteral("a")));
        QCOMPARE(changes.count(), 1);
        QVERIFY(model.setText(QStringLiteral("b")));
        QCOMPARE(changes.count(), 2);
        QCOMPARE(model.text(), QStringLiteral("b"));
    }

    void valueIsInPlaceWhenObserversRun()
    {
        Model model;
        QString seen;
        // The slot runs inside setText, so it would read the old empty text if the signal came
        // before the assignment.
        connect(&model, &Model::textChanged, &model, [&] { seen = model.text(); });
        model.setText(QStringLiteral("c"));
        QCOMPARE(seen, QStringLiteral("c"));
    }
};

QTEST_GUILESS_MAIN(ObservablePropertyTest)
#include "tst_ObservableProperty.moc"
