// The composer's toolbar decisions: model names and the model menu, workspace
// labels, resources, the mode count, and the command palette.

#include "chat/composer_controls.h"

#include "i18n/tr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Turns the text of a JSON array into its objects. An element that is no object becomes an empty
// object, and text that cannot be parsed gives an empty list.
QList<QJsonObject> objects(const QByteArray &json)
{
    QList<QJsonObject> out;
    // array() returns its own value, which the loop keeps alive to its end, so the document it
    // came from may go at once.
    for (const QJsonValue &v : QJsonDocument::fromJson(json).array()) out.append(v.toObject());
    return out;
}

// The menu as one line per entry: "-" divider, "#" heading, "!" failure, and
// choices as value=label with "*" when ticked and "~" when disabled.
QStringList shape(const QList<ModelMenuEntry> &entries)
{
    QStringList out;
    for (const auto &e : entries) {
        // There is no default branch, so a compiler that checks enum switches can point here when
        // a kind is added.
        switch (e.kind) {
        case ModelMenuEntry::Kind::divider: out << QStringLiteral("-"); break;
        case ModelMenuEntry::Kind::heading: out << QStringLiteral("#") + e.label; break;
        // The failure text itself is left out, so the rows below check where the entry stands and
        // not its wording.
        case ModelMenuEntry::Kind::failure: out << QStringLiteral("!"); break;
        case ModelMenuEntry::Kind::choice:
            // The tick is written before the disabled mark, so an entry with both would end in
            // "*~".
            out << e.value + QStringLiteral("=") + e.label + (e.ticked ? QStringLiteral("*") : QString()) +
                       (e.enabled ? QString() : QStringLiteral("~"));
        }
    }
    return out;
}

}  // namespace

// Table-driven checks of plain functions: values go in and values come out, with no controller or
// appliance, and so no waits.
class TstComposerControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected labels are English texts, so the language is fixed before the first row runs.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    // A leading "Qwen" or "qwen" is dropped and dashes become blanks: "Qwen2.5-coder-32b" loses
    // its first four letters and then reads "2.5 coder 32b".
    void shortNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("qwen prefix and dashes") << "Qwen2.5-coder-32b" << "2.5 coder 32b";
        QTest::newRow("lower-case prefix") << "qwen-max" << "max";
        QTest::newRow("qwen alone") << "Qwen" << "Qwen";
        // Nothing readable would be left after the prefix, so the name is shown whole, with its
        // dashes.
        QTest::newRow("only dashes after") << "qwen--" << "qwen--";
        QTest::newRow("prefix elsewhere kept") << "my-qwen" << "my qwen";
        // Two spellings of the prefix are known, "Qwen" and "qwen". Full capitals are kept and
        // just the dash is replaced.
        QTest::newRow("QWEN is not the prefix") << "QWEN-x" << "QWEN x";
    }
    void shortNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(shortModelName(name), shown);
    }

    // The order is fixed: the default entry, the routers, then the groups behind their headings,
    // and the refresh entry last, with dividers between them.
    void modelMenus_data()
    {
        QTest::addColumn<QString>("pinned");  // empty: none
        QTest::addColumn<QByteArray>("models");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QStringList>("entries");
        // With no pin the default entry is ticked. The local group is headed "MODELS" when it
        // stands alone and "LOCAL MODELS" when a cloud or network group stands before it.
        QTest::newRow("local only")
            << "" << QByteArray(R"([{"name":"qwen-7b","source":"local"}])") << false
            << QStringList{"__default__=Default (server)*", "-", "#MODELS", "qwen-7b=7b", "-",
                           "__refresh__=Refresh models"};
        // The label comes from display_name where there is one, but the value stays the name. A
        // model with available false is listed, disabled, with the cause in brackets.
        QTest::newRow("cloud then local")
            << "gpt" << QByteArray(R"([{"name":"gpt","source":"cloud","display_name":"GPT"},
                                      {"name":"off","source":"cloud","available":false},
                                      {"name":"qwen-7b","source":"local"}])")
            << false
            << QStringList{"__default__=Default (server)", "-", "#PROVIDERS", "gpt=GPT*", "off=off  (unavailable)~",
                           "-", "#LOCAL MODELS", "qwen-7b=7b", "-", "__refresh__=Refresh models"};
        // Both routers read the same, so the tick goes by value: the pin "r2" ticks the second
        // one. The heading for the local models stays even with nothing under it.
        QTest::newRow("routers each auto, the pinned one ticked")
            << "r2" << QByteArray(R"([{"name":"r1","source":"router"},{"name":"r2","source":"router"}])") << false
            << QStringList{"__default__=Default (server)", "r1=Auto — routed per request",
                           "r2=Auto — routed per request*", "-", "#MODELS", "-", "__refresh__=Refresh models"};
        // A failed load shows in the place of the local models; the network model that did arrive
        // is still offered.
        QTest::newRow("network and a failed load")
            << "" << QByteArray(R"([{"name":"n1","source":"network"}])") << true
            << QStringList{"__default__=Default (server)*", "-", "#ON YOUR NETWORK", "n1=n1", "-", "#LOCAL MODELS", "!",
                           "-", "__refresh__=Refresh models"};
        // A local model is listed under the short name the chip gives it once pinned;
        // its value stays the full name.
        QTest::newRow("local names shortened as the chip's")
            << "Qwen2.5-Coder-7B"
            << QByteArray(R"([{"name":"stand-in-local","source":"local"},{"name":"Qwen2.5-Coder-7B","source":"local"},
                             {"name":"Qwen","source":"local"}])")
            << false
            << QStringList{"__default__=Default (server)", "-", "#MODELS", "stand-in-local=stand in local",
                           "Qwen2.5-Coder-7B=2.5 Coder 7B*", "Qwen=Qwen", "-", "__refresh__=Refresh models"};
        // The status goes into the label in brackets. The reason does not, which is why the
        // tooltip is checked on its own below.
        QTest::newRow("blocked local model")
            << "" << QByteArray(R"([{"name":"big","source":"local","status":"missing","reason":"not pulled"}])") << false
            << QStringList{"__default__=Default (server)*", "-", "#MODELS", "big=big  (missing)~", "-",
                           "__refresh__=Refresh models"};
    }
    void modelMenus()
    {
        QFETCH(QString, pinned);
        QFETCH(QByteArray, models);
        QFETCH(bool, failed);
        QFETCH(QStringList, entries);
        // The table writes "no pin" as an empty text, while the function expects an empty optional
        // for it.
        const auto menu = modelMenuEntries(pinned.isEmpty() ? std::nullopt : std::optional<QString>(pinned),
                                           objects(models), failed);
        QCOMPARE(shape(menu), entries);
    }

    // A model that is not available stays blocked even where it would fit. Its reason reaches the
    // tooltip letter for letter, markup signs included.
    void blockedModelShowsItsReason()
    {
        const auto menu = modelMenuEntries(std::nullopt, objects(R"([{"name":"big","source":"local","available":false,"fits":true,"reason":"<b>in use</b>"}])"), false);
        // Searched by value, because the label of a blocked model carries more than its name.
        const auto it = std::find_if(menu.begin(), menu.end(), [](const auto &e) { return e.value == "big"; });
        QVERIFY(it != menu.end());
        QCOMPARE(it->tooltip, QStringLiteral("<b>in use</b>"));
        QCOMPARE(modelChipLabel(std::nullopt), QStringLiteral("Default"));
        QCOMPARE(modelChipLabel(QStringLiteral("qwen3-coder")), QStringLiteral("3 coder"));
    }

    // The names that keep a pin: non-empty texts only; the gone models of the
    // notice each once, in the order the store reported them.
    void namesAndGoneModels()
    {
        // The empty name, the number and the missing name fall out, while the second "a" stays:
        // this list is not freed of duplicates, unlike the notice below.
        QCOMPARE(modelNames(objects(R"([{"name":"a"},{"name":""},{"name":5},{"source":"local"},{"name":"b c"},{"name":"a"}])")),
                 QStringList({"a", "b c", "a"}));
        QCOMPARE(modelNames({}), QStringList());
        QCOMPARE(goneModels({}), QString());
        // Each pair is a conversation and the model it lost. "old" was lost twice and is named
        // once, at its first place; a comma inside a name is left as it is.
        QCOMPARE(goneModels({{"c1", "old"}, {"c2", "نموذج"}, {"c3", "old"}, {"c4", "x, y"}}),
                 QStringLiteral("old, نموذج, x, y"));
    }

    // The label is the last part of the path, with both slash kinds as separators and those at the
    // end ignored. A bare "/" has no last part and is shown itself.
    void workspaceLabels_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::newRow("windows") << "C:\\Users\\me\\proj" << "proj";
        QTest::newRow("trailing slash") << "/home/me/proj/" << "proj";
        QTest::newRow("mixed") << "C:/work\\ws//" << "ws";
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("arabic") << "/home/me/مشروع" << "مشروع";
    }
    void workspaceLabels()
    {
        QFETCH(QString, path);
        QFETCH(QString, label);
        QCOMPARE(workspaceLabel(path), label);
    }

    // The detail is the description if there is one, then the group name, then the type. An empty
    // description counts as present, so the second row shows nothing although it has a group.
    void resources_data()
    {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("icon");
        QTest::newRow("mcp with group") << QByteArray(R"({"name":"n","type":"mcp","group_name":"Team"})") << "Team"
                                        << int(ResourceEntry::Icon::hub);
        QTest::newRow("empty description hides the line")
            << QByteArray(R"({"name":"n","description":"","group_name":"Team","type":"folder"})") << ""
            << int(ResourceEntry::Icon::folder);
        QTest::newRow("only type") << QByteArray(R"({"type":"db"})") << "db" << int(ResourceEntry::Icon::storage);
        // A name that is no text and no other field still gives an entry: an empty detail and the
        // storage icon.
        QTest::newRow("nothing") << QByteArray(R"({"name":5})") << "" << int(ResourceEntry::Icon::storage);
    }
    void resources()
    {
        QFETCH(QByteArray, resource);
        QFETCH(QString, detail);
        QFETCH(int, icon);
        const ResourceEntry e = resourceEntry(QJsonDocument::fromJson(resource).object());
        QCOMPARE(e.detail, detail);
        QCOMPARE(int(e.icon), icon);
        QCOMPARE(withResource(QStringLiteral("Sales"), QStringLiteral("what sold best?")),
                 QStringLiteral("In Sales, what sold best?"));
    }

    void modeCount()
    {
        QCOMPARE(modeOptionCount(false, true), 1);
        QCOMPARE(modeOptionCount(false, false), 0);
        QCOMPARE(modeOptionCount(true, true), 2);
        // The order is part of the check, not just the set of names.
        QCOMPARE(chatModes(), (QStringList{"ask", "auto", "plan"}));
    }

    // A command must be the whole text: one word after a slash, matched from its start in any
    // letter case. A mention is the last word, begun by "@" at the start or after a blank.
    void palette_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("slash alone") << "/" << QStringList{"/plan", "/review", "/test", "/explain", "/fix"};
        QTest::newRow("prefix") << "/re" << QStringList{"/review"};
        QTest::newRow("capitals") << "/PL" << QStringList{"/plan"};
        QTest::newRow("no match") << "/x" << QStringList{};
        QTest::newRow("more words") << "/plan this" << QStringList{};
        QTest::newRow("text before") << "do /plan" << QStringList{};
        QTest::newRow("line break after") << "/plan\n" << QStringList{};
        // Ten files are given and eight are listed, newest first, so "src/a.cpp" and "f0" fall off
        // the end.
        QTest::newRow("mention lists newest first") << "look at @"
                                                    << QStringList{"f9", "f8", "f7", "src/b.cpp", "f5", "f4", "f3", "f2"};
        // The query matches in any letter case, and the later of the two files comes first.
        QTest::newRow("mention query") << "@SRC/" << QStringList{"src/b.cpp", "src/a.cpp"};
        QTest::newRow("e-mail is no mention") << "mail me@src" << QStringList{};
        QTest::newRow("mention then blank") << "@src " << QStringList{};
    }
    void palette()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, labels);
        QList<QJsonObject> files;
        // The files go in oldest first, so the palette has to turn the order round.
        for (const char *p : {"f0", "src/a.cpp", "f2", "f3", "f4", "f5", "src/b.cpp", "f7", "f8", "f9"})
            files.append(QJsonObject{{QStringLiteral("path"), QLatin1String(p)}});
        QStringList got;
        for (const auto &item : paletteItems(text, files)) got << item.label;
        QCOMPARE(got, labels);
        // A text with a slash in front is watched even when nothing matches, as with "/x". A
        // mention is watched only while it has entries, so "mail me@src" is not.
        QCOMPARE(paletteWatches(text), text.startsWith('/') || !labels.isEmpty());
    }

    void choosingItems()
    {
        const auto fix = paletteItems(QStringLiteral("/fi"), {});
        QCOMPARE(fix.size(), 1);
        // A command replaces the whole text by its prompt. The blank at the end leaves the cursor
        // ready for the error text.
        QCOMPARE(applyPaletteItem(QStringLiteral("/fi"), fix.first()),
                 QStringLiteral("Fix this error and explain the root cause: "));
        const QList<QJsonObject> files{QJsonObject{{QStringLiteral("path"), QStringLiteral("src/main.cpp")}}};
        // Both words would match the file, but the last one is being typed. It alone is replaced,
        // and "@ma" stays as it was.
        const auto file = paletteItems(QStringLiteral("see @ma @sr"), files);
        QCOMPARE(file.size(), 1);
        QCOMPARE(applyPaletteItem(QStringLiteral("see @ma @sr"), file.first()), QStringLiteral("see @ma @src/main.cpp "));
        // A mention without files gives no entries, so no empty palette opens.
        QVERIFY(paletteItems(QStringLiteral("@"), {}).isEmpty());
    }
};

// No window is needed, since the functions under test give values and draw nothing.
QTEST_GUILESS_MAIN(TstComposerControls)
#include "tst_composer_controls.moc"
