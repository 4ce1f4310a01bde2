#include "present/assurance.h"

#include <QTest>

using namespace qv;

namespace {

// A chip written as kind:key{params} or kind:"label".
QString describe(const QList<AssuranceChip> &chips)
{
    // Indexed by the enum's value, so the order must follow it and a new chip kind needs an entry
    // here, or the lookup reads past the end.
    static const char *const kinds[] = {"verdict", "confidence", "model", "mentor"};
    QStringList out;
    for (const AssuranceChip &c : chips) {
        QString s = QString::fromLatin1(kinds[int(c.kind)]) + ':';
        if (c.key) s += *c.key;
        if (c.label) s += '"' + *c.label + '"';
        for (auto it = c.params.begin(); it != c.params.end(); ++it) s += '{' + it.key() + '=' + it.value() + '}';
        out << s;
    }
    return out.join(' ');
}

// An empty string stays present, which lets the rows tell an empty verdict or model from an absent
// one.
std::optional<QString> opt(const QString &s) { return s == "<none>" ? std::nullopt : std::optional<QString>(s); }

}  // namespace

class TestAssurance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chips_data()
    {
        QTest::addColumn<double>("confidence");  // negative for absent
        QTest::addColumn<bool>("consulted");
        QTest::addColumn<QString>("mentor");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("chips");
        QTest::newRow("nothing") << -1.0 << false << "<none>" << "<none>" << "<none>" << "";
        // Chips come as verdict, confidence, model, mentor, which is not the order of the
        // arguments.
        QTest::newRow("all, in order") << 0.93 << true << "m2" << "m1" << "verified"
                                       << "verdict:verdict_verified confidence:confidence_pct{pct=93} model:\"m1\" mentor:mentor_used{model=m2}";
        // The match is case sensitive: an unknown spelling gives the unverified chip, not none.
        QTest::newRow("capital V") << -1.0 << false << "<none>" << "<none>" << "Verified" << "verdict:verdict_unverified";
        QTest::newRow("revised") << -1.0 << false << "<none>" << "<none>" << "revised" << "verdict:verdict_revised";
        QTest::newRow("empty verdict") << -1.0 << false << "<none>" << "<none>" << "" << "";
        // 0.875 is exact in binary, so 87.5 is a true half and tests the rounding alone.
        QTest::newRow("half rounds up") << 0.875 << false << "<none>" << "<none>" << "<none>" << "confidence:confidence_pct{pct=88}";
        QTest::newRow("zero") << 0.0 << false << "<none>" << "<none>" << "<none>" << "confidence:confidence_pct{pct=0}";
        QTest::newRow("not clamped") << 1.2 << false << "<none>" << "<none>" << "<none>" << "confidence:confidence_pct{pct=120}";
        QTest::newRow("blank mentor") << -1.0 << true << "  " << "<none>" << "<none>" << "mentor:mentor_used_unnamed";
        // Blanks matter for deciding whether the mentor has a name, but the name itself is shown
        // as given.
        QTest::newRow("mentor kept untrimmed") << -1.0 << true << " m " << "<none>" << "<none>" << "mentor:mentor_used{model= m }";
        QTest::newRow("mentor model not consulted") << -1.0 << false << "m" << "<none>" << "<none>" << "";
        QTest::newRow("empty model") << -1.0 << false << "<none>" << "" << "<none>" << "";
        // Unlike the mentor, a model of blanks still counts as a name; an empty one gives no chip.
        QTest::newRow("blank model kept") << -1.0 << false << "<none>" << " " << "<none>" << "model:\" \"";
    }
    void chips()
    {
        QFETCH(double, confidence);
        QFETCH(bool, consulted);
        QFETCH(QString, mentor);
        QFETCH(QString, model);
        QFETCH(QString, verdict);
        QFETCH(QString, chips);
        const std::optional<double> conf = confidence < 0 ? std::nullopt : std::optional<double>(confidence);
        QCOMPARE(describe(assuranceChips(conf, consulted, opt(mentor), opt(model), opt(verdict))), chips);
    }

    // 1e300 becomes 1e302 percent, a number of 303 digits that no integer type holds, so the text
    // must be written out in full. Slightly below zero, -0.1 percent must round to "0" and not to
    // "-0".
    void hugeConfidence()
    {
        const auto chips = assuranceChips(1e300, false, std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(chips.size(), 1);
        QVERIFY(chips.first().params.value("pct").size() > 300);
        QCOMPARE(assuranceChips(-0.001, false, std::nullopt, std::nullopt, std::nullopt).first().params.value("pct"),
                 QString("0"));
    }
};

QTEST_GUILESS_MAIN(TestAssurance)
#include "tst_assurance.moc"
