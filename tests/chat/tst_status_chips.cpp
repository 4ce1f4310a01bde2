// The status strip's chips and the audit tab's text, from feature lists, mentor
// answers and run manifests of every shape.

#include "chat/status_chips.h"

#include "i18n/tr.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Empty bytes stand for "nothing was read" and give nullopt, whereas "{}" gives an object that is
// present but has no keys; the rows rely on that difference. Malformed JSON also ends up as an
// empty object, so a typo in a row acts like "{}" instead of failing here.
std::optional<QJsonObject> object(const QByteArray &json)
{
    if (json.isEmpty()) return std::nullopt;
    return QJsonDocument::fromJson(json).object();
}

// "tone:text" per chip; "tone" is o, w, m, b or s.
QStringList shape(const QList<StatusChip> &chips)
{
    // Indexed by the numeric value of the chip's tone, so the letters must stay in the enum's
    // order, and a new tone needs a letter here.
    static const char tones[] = {'o', 'w', 'm', 'b', 's'};
    QStringList out;
    for (const auto &c : chips) out << QString(QLatin1Char(tones[int(c.tone)])) + QStringLiteral(":") + c.text;
    return out;
}

}  // namespace

class TstStatusChips : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other tests, because the expected chip texts are in English.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    void strip_data()
    {
        // Each row streams its values in this column order, and QFETCH in strip() looks them up by
        // these names and types.
        QTest::addColumn<QByteArray>("features");
        QTest::addColumn<QByteArray>("mentor");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("chips");
        // Without a feature list the strip stays empty, even though the mentor is ready.
        QTest::newRow("nothing read yet") << QByteArray() << QByteArray(R"({"ready":true})") << QByteArray() << QStringList{};
        QTest::newRow("strict in capitals") << QByteArray(R"({"sovereignty_mode":"STRICT"})") << QByteArray() << QByteArray()
                                            << QStringList{"o:Strict · Sealed", "m:Web · Off"};
        // Capitals after the first letter are lowered too: "hyBRID" becomes "Hybrid".
        QTest::newRow("other mode capitalised") << QByteArray(R"({"sovereignty_mode":"hyBRID","audit":true})") << QByteArray()
                                                << QByteArray() << QStringList{"w:Hybrid", "m:Web · Off", "o:Audit · On"};
        QTest::newRow("web from the list") << QByteArray(R"({"enabled_features":["connectors.web_fetch"]})") << QByteArray()
                                           << QByteArray() << QStringList{"m:Mode · —", "o:Web · On"};
        // An explicit web_enabled of false beats both web connectors in the list; the list decides
        // only in the row above, where the flag is missing.
        QTest::newRow("web flag wins")
            << QByteArray(R"({"web_enabled":false,"enabled_features":["connectors.web_search","connectors.web_fetch"]})")
            << QByteArray() << QByteArray() << QStringList{"m:Mode · —", "m:Web · Off"};
        // Values of the wrong JSON type count as missing: the text "true" yields no audit chip,
        // and the number 5 yields the dash for the mode.
        QTest::newRow("audit as text is absent") << QByteArray(R"({"audit":"true","sovereignty_mode":5})") << QByteArray()
                                                 << QByteArray() << QStringList{"m:Mode · —", "m:Web · Off"};
        // With no model to name, the chip keeps its separator, so the expected text ends in a
        // space.
        QTest::newRow("mentor without model") << QByteArray(R"({"web_enabled":true})") << QByteArray(R"({"ready":true})")
                                              << QByteArray() << QStringList{"m:Mode · —", "o:Web · On", "b:Mentor · "};
        // Only a boolean true makes the mentor ready; "yes" drops the chip even though a model is
        // given.
        QTest::newRow("mentor not ready") << QByteArray(R"({"web_enabled":true})") << QByteArray(R"({"ready":"yes","model":"m"})")
                                          << QByteArray() << QStringList{"m:Mode · —", "o:Web · On"};
        QTest::newRow("egress shield") << QByteArray(R"({})") << QByteArray() << QByteArray(R"({"egressed":true,"model_local":false})")
                                       << QStringList{"m:Mode · —", "m:Web · Off", "w:Egress"};
        QTest::newRow("unverified shield")
            << QByteArray(R"({})") << QByteArray() << QByteArray(R"({"egressed":false,"egress_attestable":false})")
            << QStringList{"m:Mode · —", "m:Web · Off", "s:Egress not attestable"};
        QTest::newRow("on-prem shield")
            << QByteArray(R"({})") << QByteArray()
            << QByteArray(R"({"egressed":false,"egress_attestable":true,"model_local":true})")
            << QStringList{"m:Mode · —", "m:Web · Off", "o:On-prem"};
        // A local model alone does not earn the on-prem chip; without the egress values the result
        // is a muted dash.
        QTest::newRow("missing values claim nothing") << QByteArray(R"({})") << QByteArray() << QByteArray(R"({"model_local":true})")
                                                      << QStringList{"m:Mode · —", "m:Web · Off", "m:Egress · —"};
    }
    void strip()
    {
        QFETCH(QByteArray, features);
        QFETCH(QByteArray, mentor);
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, chips);
        MemoryPreferenceStore prefs;
        setPreferences(&prefs);
        SovereigntyStore sovereignty;
        // With no manifest the store is left untouched, and those rows expect no shield chip at
        // the end.
        if (!manifest.isEmpty()) sovereignty.setManifest(object(manifest));
        QCOMPARE(shape(statusChips(object(features), object(mentor), &sovereignty)), chips);
        setPreferences(nullptr);
    }

    // Any mode but strict is the appliance's word for it with its first letter in
    // upper case, in every language.
    void modeChipIsTheModeCapitalisedInEveryLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("text");
        QTest::newRow("standard") << "en" << "standard" << "Standard";
        // The mode is not translated, so the Latin word is expected under Arabic as well.
        QTest::newRow("standard in Arabic") << "ar" << "standard" << "Standard";
        QTest::newRow("capitals in Arabic") << "ar" << "STANDARD" << "Standard";
        QTest::newRow("other mode in Arabic") << "ar" << "hybrid" << "Hybrid";
    }
    void modeChipIsTheModeCapitalisedInEveryLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, mode);
        QFETCH(QString, text);
        setCurrentLanguage(language);
        const QList<StatusChip> chips = statusChips(QJsonObject{{"sovereignty_mode", mode}}, std::nullopt, nullptr);
        // Restored before the checks, since a failing QVERIFY or QCOMPARE returns at once and
        // would leave later tests running in Arabic.
        setCurrentLanguage(QStringLiteral("en"));
        QVERIFY(!chips.isEmpty());
        // The mode chip comes first in the strip.
        QCOMPARE(chips.first().text, text);
        QCOMPARE(int(chips.first().tone), int(ChipTone::warn));
    }

    void egressTooltip()
    {
        MemoryPreferenceStore prefs;
        setPreferences(&prefs);
        SovereigntyStore sovereignty;
        // No destination is given, so the tooltip shows a dash in its place, and model_local being
        // false adds the cloud model part.
        sovereignty.setManifest(QJsonObject{{"egressed", true}, {"model_local", false}});
        const auto shield = runShield(sovereignty);
        QVERIFY(shield);
        QCOMPARE(shield->tooltip, QStringLiteral("This run reached the network: —. · cloud model"));
        // The same store takes a second manifest, and the shield is worked out afresh from it; the
        // tool names are joined in array order.
        sovereignty.setManifest(QJsonObject{{"egress_attestable", false}, {"unobservable_tools", QJsonArray{"shell", "git"}}});
        QVERIFY(runShield(sovereignty)->tooltip.contains(QStringLiteral("(shell, git)")));
        setPreferences(nullptr);
    }

    void auditTexts()
    {
        QCOMPARE(auditTextKey(auditFlag(QJsonObject{{"audit", true}})), QStringLiteral("audit_blurb"));
        QCOMPARE(auditTextKey(auditFlag(QJsonObject{{"audit", false}})), QStringLiteral("audit_off_blurb"));
        // Text is neither on nor off, so it gets the same key as a missing flag.
        QCOMPARE(auditTextKey(auditFlag(QJsonObject{{"audit", "true"}})), QStringLiteral("audit_unknown"));
        QCOMPARE(auditTextKey(auditFlag(QJsonObject{})), QStringLiteral("audit_unknown"));
        QCOMPARE(capitalised(QString()), QString());
        // The first letter may lie outside ASCII, so upper-casing has to follow Unicode.
        QCOMPARE(capitalised(QStringLiteral("éclair")), QStringLiteral("Éclair"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstStatusChips)
#include "tst_status_chips.moc"
