/*
 * Checks how a run card is presented: its embedded image, whether it can open, its first line, its
 * header and the cut of its body. The card() helper builds each RunCard with just the fields a
 * case needs, and the free functions under test read that card without any widget. Absent and
 * empty text are kept apart, because several results depend on the difference.
 */
#include "present/card_view.h"

#include <QTest>

using namespace qv;

// QTest keeps column values by meta-type, so the enum is declared to it for addColumn and QFETCH.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(qv::CardKind)

namespace {

// Arguments left out stay as empty optionals, and fields not named here, such as ok, keep the
// defaults of RunCard.
RunCard card(CardKind kind, const QString &tool, std::optional<QString> observation = std::nullopt,
             std::optional<QString> body = std::nullopt, std::optional<QString> target = std::nullopt)
{
    RunCard c;
    c.kind = kind;
    c.tool = tool;
    c.observation = std::move(observation);
    c.body = std::move(body);
    c.target = std::move(target);
    return c;
}

// Base64 text of an image; image() checks that its decoded bytes begin with the PNG signature.
const char *kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

}  // namespace

class TestCardView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void image_data()
    {
        QTest::addColumn<CardKind>("kind");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("hasImage");
        // The prefix is found in any letter case and after other text, not just at the start of
        // the observation.
        QTest::newRow("upper case prefix") << CardKind::browser << QString("shot DATA:IMAGE/PNG;BASE64,") + kPng << true;
        QTest::newRow("lower case") << CardKind::browser << QString("data:image/png;base64,") + kPng << true;
        // Padding in the middle is invalid base64, so there is no image, yet the card still opens
        // on its raw text.
        QTest::newRow("broken base64") << CardKind::browser << "data:image/png;base64,abc=def" << false;
        QTest::newRow("not a browser card") << CardKind::tool << QString("data:image/png;base64,") + kPng << false;
        QTest::newRow("no match") << CardKind::browser << "plain page" << false;
    }
    void image()
    {
        QFETCH(CardKind, kind);
        QFETCH(QString, observation);
        QFETCH(bool, hasImage);
        const RunCard c = card(kind, "fetch_page", observation);
        QCOMPARE(cardImageBytes(c).has_value(), hasImage);
        // The escape ends after 89 because P is no hex digit, so this is byte 0x89 followed by
        // PNG.
        if (hasImage) QVERIFY(cardImageBytes(c)->startsWith("\x89PNG"));
        QVERIFY(cardCanOpen(c));  // the observation text is not blank either way
    }

    // Most kinds open on an observation that is not blank. An edit opens on its body instead:
    // "Wrote 3 lines" alone gives nothing to show.
    void opening_data()
    {
        QTest::addColumn<CardKind>("kind");
        QTest::addColumn<QString>("observation");  // "<none>" for absent
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("canOpen");
        QTest::newRow("blank observation") << CardKind::terminal << " \n\t" << "<none>" << false;
        QTest::newRow("no observation") << CardKind::terminal << "<none>" << "<none>" << false;
        QTest::newRow("output") << CardKind::terminal << "ok" << "<none>" << true;
        QTest::newRow("edit with content") << CardKind::diff << "Wrote 3 lines" << "a\nb" << true;
        QTest::newRow("edit without body") << CardKind::diff << "Wrote 3 lines" << "<none>" << false;
    }
    void opening()
    {
        QFETCH(CardKind, kind);
        QFETCH(QString, observation);
        QFETCH(QString, body);
        QFETCH(bool, canOpen);
        auto opt = [](const QString &s) { return s == "<none>" ? std::nullopt : std::optional<QString>(s); };
        QCOMPARE(cardCanOpen(card(kind, "t", opt(observation), opt(body))), canOpen);
    }

    void firstLine_data()
    {
        QTest::addColumn<QString>("observation");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("line");
        // The empty line and the one of two blanks are passed over; the line chosen keeps its own
        // blanks at both ends.
        QTest::newRow("leading blank lines skipped, blanks kept") << "\n  \n  two words \nthree" << "" << "  two words ";
        QTest::newRow("cut to 100") << QString(150, 'x') << "" << QString(100, 'x');
        QTest::newRow("body when no observation") << "<none>" << "\nbody line" << "body line";
        QTest::newRow("nothing") << "<none>" << "" << "";
        // The body is a fallback for an absent observation, not for an empty one.
        QTest::newRow("empty observation wins over body") << "" << "body" << "";
    }
    void firstLine()
    {
        QFETCH(QString, observation);
        QFETCH(QString, body);
        QFETCH(QString, line);
        // The body is passed as a plain string and so is present in all rows; just the observation
        // can be absent.
        RunCard c = card(CardKind::diff, "write_file",
                         observation == "<none>" ? std::nullopt : std::optional<QString>(observation), body);
        QCOMPARE(cardFirstLine(c), line);
    }

    void header_data()
    {
        QTest::addColumn<CardKind>("kind");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("showsTool");
        QTest::addColumn<QString>("shownTarget");
        QTest::addColumn<uint>("rgb");
        // A tool card's label is already the tool name in capitals, so the name is not shown a
        // second time.
        QTest::newRow("tool card") << CardKind::tool << "ask_mcp" << "" << "ASK_MCP" << false << "" << 0x94A3B8u;
        QTest::newRow("shell") << CardKind::terminal << "run_shell" << "ls -la" << "SHELL" << true << "ls -la" << 0x38BDF8u;
        // Edits show the part after the last separator, with backslash and slash both counting. A
        // trailing slash therefore leaves nothing, while the test card below keeps a/b whole.
        QTest::newRow("edit backslashes") << CardKind::diff << "write_file" << "src\\app\\main.c" << "EDIT" << true << "main.c" << 0x34D399u;
        QTest::newRow("edit trailing slash") << CardKind::diff << "write_file" << "src/" << "EDIT" << true << "" << 0x34D399u;
        QTest::newRow("tests") << CardKind::test << "run_shell" << "a/b" << "TESTS" << true << "a/b" << 0xA78BFAu;
        QTest::newRow("search") << CardKind::search << "grep" << "" << "SEARCH" << true << "" << 0xFBBF24u;
        QTest::newRow("fetch") << CardKind::browser << "fetch_url" << "" << "FETCH" << true << "" << 0x2563EBu;
    }
    void header()
    {
        QFETCH(CardKind, kind);
        QFETCH(QString, tool);
        QFETCH(QString, target);
        QFETCH(QString, label);
        QFETCH(bool, showsTool);
        QFETCH(QString, shownTarget);
        QFETCH(uint, rgb);
        const RunCard c = card(kind, tool, std::nullopt, std::nullopt,
                               target.isEmpty() ? std::nullopt : std::optional<QString>(target));
        QCOMPARE(cardLabel(c), label);
        QCOMPARE(cardShowsToolName(c), showsTool);
        // An absent target and an empty one both read as an empty string here.
        QCOMPARE(cardShownTarget(c).value_or(QString()), shownTarget);
        QCOMPARE(cardMeta(kind).rgb, rgb);
    }

    // 20000 characters are cut to 12000 and short text is returned unchanged. A failed card starts
    // open so that its error shows at once; the second check relies on ok being true by default.
    void bodyCut()
    {
        QCOMPARE(cardShownBody(QString(20000, 'a')).size(), 12000);
        QCOMPARE(cardShownBody("short"), QString("short"));
        RunCard failed = card(CardKind::tool, "x");
        failed.ok = false;
        QVERIFY(cardStartsOpen(failed));
        QVERIFY(!cardStartsOpen(card(CardKind::tool, "x")));
    }
};

QTEST_GUILESS_MAIN(TestCardView)
#include "tst_card_view.moc"
