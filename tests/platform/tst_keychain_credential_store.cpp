#include "platform/keychain_credential_store.h"
#include "support/coro_test.h"

#include <QTest>
#include <QThread>

using namespace qv;

// This machine has no Secret Service: the store must notice quickly and keep
// secrets in memory for the process, never in a plain-text file.
class TstKeychainCredentialStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fallsBackToMemoryWithoutHanging()
    {
        KeychainCredentialStore store(QStringLiteral("QuorvaneTest"), 2000);
        const bool stored = test::run(store.write(QStringLiteral("qv_token"), QStringLiteral("secret-1")));
        if (stored) QSKIP("a credential store answers on this machine");
        QVERIFY(!store.available());
        QCOMPARE(test::run(store.read(QStringLiteral("qv_token"))), QStringLiteral("secret-1"));
        // Later calls keep to memory.
        test::run(store.write(QStringLiteral("qv_token"), QStringLiteral("secret-2")));
        QCOMPARE(test::run(store.read(QStringLiteral("qv_token"))), QStringLiteral("secret-2"));
        QVERIFY(!store.available());
        test::run(store.remove(QStringLiteral("qv_token")));
        QVERIFY(!test::run(store.read(QStringLiteral("qv_token"))));
    }

    // The loop is held (a loaded start-up) past the answer limit, so the store's
    // answer and the end of the wait reach the loop in one pass: nothing of the
    // finished wait may be touched by the answer afterwards.
    void loopHeldPastTheAnswerLimit_data()
    {
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("holdMs");
        QTest::newRow("limit ran out") << 0 << 100;
        QTest::newRow("limit runs out while held") << 5 << 100;
    }
    void loopHeldPastTheAnswerLimit()
    {
        QFETCH(int, limitMs);
        QFETCH(int, holdMs);
        for (int round = 0; round < 8; ++round) {
            KeychainCredentialStore store(QStringLiteral("QuorvaneTest"), limitMs);
            auto task = store.read(QStringLiteral("qv_token"));
            QThread::msleep(holdMs);
            test::run(std::move(task));
            // Whatever is still queued is delivered now.
            QTest::qWait(50);
        }
    }
};

QTEST_GUILESS_MAIN(TstKeychainCredentialStore)
#include "tst_keychain_credential_store.moc"
