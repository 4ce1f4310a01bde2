/*
 * Checks that a file-backed preference store gives back what was written once another instance
 * opens the same ini file, and that a write which did not reach the disk whole is reported. Each
 * test uses a file in its own temporary directory. The closing comparisons go through a second
 * store on the same path, so they rest on the file's content and not on the first object's memory.
 */
#include "state/preference_store.h"
#include "support/file_size_limit.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>


using namespace qv;

class TstPreferenceStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keysRoundTrip()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("p.ini"));
        // The slash separates groups in QSettings, and the space, equals sign, semicolon and
        // non-ASCII letters need escaping in an ini file. A key or value not encoded both ways
        // would come back changed or under another name.
        const QStringList keys = {QStringLiteral("qv_chat_model::u/1"), QStringLiteral("a b=c;d"),
                                  QStringLiteral("chat_mode"), QStringLiteral("ключ")};
        {
            // The inner scope destroys this store before the next one opens the file, so even a
            // write made as late as its destructor is on disk by then.
            SettingsPreferenceStore p(ini);
            for (const QString &k : keys) p.setString(k, k + QStringLiteral(" value\n"));
            p.setBool(QStringLiteral("qv_enforce_cap"), false);
            p.remove(QStringLiteral("chat_mode"));
        }
        SettingsPreferenceStore p(ini);
        for (const QString &k : keys) {
            if (k == QLatin1String("chat_mode"))
                QVERIFY(!p.contains(k));
            else
                QCOMPARE(p.getString(k), k + QStringLiteral(" value\n"));
        }
        QCOMPARE(p.getBool(QStringLiteral("qv_enforce_cap")), false);
    }

    // QSettings itself reports a rewrite cut off by the file-size limit as a
    // success; the store reads the file back and reports the failure. The next
    // change that is written whole brings every value back to disk.
    void cutOffWriteIsNotASuccess()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("p.ini"));
        SettingsPreferenceStore p(ini);
        p.setString(QStringLiteral("qv_username"), QStringLiteral("alice"));
        p.setString(QStringLiteral("qv_theme_mode"), QStringLiteral("dark"));
        const qint64 size = QFileInfo(ini).size();

        bool threw = false;
        try {
            // The old content plus 1024 bytes leaves room to begin the rewrite but not for 100000
            // characters, so it breaks off partway. The limit ends with the try block, also when
            // the exception leaves it, and the later qv_locale write is unrestricted.
            test::ScopedFileSizeLimit limit(size + 1024);
            p.setString(QStringLiteral("qv_big"), QString(100000, QLatin1Char('x')));
        } catch (const PreferenceWriteError &) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(p.getString(QStringLiteral("qv_big"))->size(), 100000);  // memory still holds it

        p.setString(QStringLiteral("qv_locale"), QStringLiteral("ar"));
        SettingsPreferenceStore reread(ini);
        QCOMPARE(reread.getString(QStringLiteral("qv_username")), QStringLiteral("alice"));
        QCOMPARE(reread.getString(QStringLiteral("qv_theme_mode")), QStringLiteral("dark"));
        QCOMPARE(reread.getString(QStringLiteral("qv_locale")), QStringLiteral("ar"));
        QCOMPARE(reread.getString(QStringLiteral("qv_big"))->size(), 100000);
    }
};

QTEST_GUILESS_MAIN(TstPreferenceStore)
#include "tst_preference_store.moc"
