#include "platform/keychain_credential_store.h"
#include "support/coro_test.h"

#include <QElapsedTimer>
#include <QTest>

using namespace qv;

// This machine has no Secret Service: the store must notice quickly and keep
// secrets in memory for the process, never in a plain-text file.
class TstKeychainCredentialStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fallsBackToMemoryWithoutHanging()
    {
        KeychainCredentialStore store(QStringLiteral("QuorvaneTest"), 2000);
        QElapsedTimer t;
        t.start();
        const bool stored = test::run(store.write(QStringLiteral("qv_token"), QStringLiteral("secret-1")));
        if (stored) QSKIP("a credential store answers on this machine");
        QVERIFY(!store.available());
        QVERIFY(t.elapsed() < 5000);
        QCOMPARE(test::run(store.read(QStringLiteral("qv_token"))), QStringLiteral("secret-1"));
        // Later calls do not ask the absent service again.
        t.restart();
        test::run(store.write(QStringLiteral("qv_token"), QStringLiteral("secret-2")));
        QCOMPARE(test::run(store.read(QStringLiteral("qv_token"))), QStringLiteral("secret-2"));
        QVERIFY(t.elapsed() < 200);
        test::run(store.remove(QStringLiteral("qv_token")));
        QVERIFY(!test::run(store.read(QStringLiteral("qv_token"))));
    }
};

QTEST_GUILESS_MAIN(TstKeychainCredentialStore)
#include "tst_keychain_credential_store.moc"
