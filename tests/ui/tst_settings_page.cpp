/*
 * Drives the settings page against a scripted server and fake dialogs, checking both what the user
 * sees and what reaches the stores, the preferences and the wire. `init` signs in a plain user on
 * a fresh fixture; a test that needs another role calls `startAs` again, which replaces the
 * fixture and its scripted answers. Answers are therefore queued after the sign-in and before
 * `makePage`, because the page begins its requests as it opens. Tests then find widgets by object
 * name, act on them, and wait with a bound for results that arrive through the event loop. Errors
 * that escape detached tasks are collected in `m_uncaught`.
 */
#include "chat/chat_controller.h"
#include "core/build_info.h"
#include "core/detach.h"
#include "shell_fixture.h"
#include "support/wait_bound.h"
#include "ui/widgets/qv_theme.h"
#include "ui/shell/mcp_section.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/settings_page.h"
#include "ui/shell/sovereignty_section.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace qv;
using test::FakeAnswer;
using qv::test::kWaitBoundMs;

namespace {

// The value is taken by copy, so it lives in the coroutine's own frame and does not depend on the
// caller's variable.
QCoro::Task<std::optional<AppVersion>> fixedVersion(std::optional<AppVersion> v) { co_return v; }

// Runs git in a folder and gives its trimmed output (empty when it failed).
QString runGit(const QString &folder, const QStringList &args)
{
    QProcess git;
    git.setWorkingDirectory(folder);
    git.start(QStringLiteral("git"), args);
    // `waitForFinished` is false both when git could not start and when it ran over a minute, so
    // either case gives an empty string, just like a non-zero exit. A command that succeeds
    // silently looks the same, so callers that need output must check for it.
    if (!git.waitForFinished(60000) || git.exitCode() != 0) return {};
    return QString::fromUtf8(git.readAllStandardOutput()).trimmed();
}

}  // namespace

class TstSettingsPage : public QObject {
    Q_OBJECT
    std::unique_ptr<test::ShellFixture> m_fx;
    // Filled by the detached error handler that `init` installs, one entry per error as "where:
    // description".
    QStringList m_uncaught;
    // Counts calls of the close callback that `makePage` hands to the page.
    int m_closed = 0;

    void startAs(const QString &role, bool virtualTime = true)
    {
        // The old fixture is destroyed before the new one is built; assigning over it directly
        // would have both alive for a moment. Pages use the fixture's context, so call this before
        // `makePage`, never while a page is open.
        m_fx.reset();
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start(QStringLiteral("sara"), role, QStringLiteral("sara@example.org"), virtualTime));
    }
    std::unique_ptr<SettingsPage> makePage(std::optional<AppVersion> version = AppVersion{QStringLiteral("1.2.3"), QStringLiteral("45")})
    {
        // The version is captured by value because the page keeps the callback after this function
        // has returned. Passing nullopt stands for a version that could not be read.
        auto page = std::make_unique<SettingsPage>(m_fx->context(), [this] { ++m_closed; }, m_fx->dialogs,
                                                   [version] { return fixedVersion(version); });
        page->resize(900, 800);
        page->show();
        return page;
    }
    template <typename T>
    static T *child(QWidget *w, const char *name)
    {
        return w->findChild<T *>(QString::fromLatin1(name));
    }
    QJsonObject lastBody(const QByteArray &path)
    {
        // Gives an empty object when nothing was sent or the body is no JSON object, so a
        // comparison fails with a readable difference instead of reading the last item of an empty
        // list.
        const auto list = m_fx->box.requestsTo(path);
        return list.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(list.last().body).object();
    }

private Q_SLOTS:
    void init()
    {
        m_uncaught.clear();
        m_closed = 0;
        // Installed before the fixture starts, so errors from its start-up are collected as well.
        setDetachedErrorHandler([this](std::exception_ptr e, const QString &where) {
            m_uncaught.append(where + QStringLiteral(": ") + describeError(e));
        });
        startAs(QStringLiteral("user"));
    }
    void cleanup()
    {
        // The fixture goes first, while the handler is still in place, so an error raised during
        // teardown still has somewhere to go. The handler captures `this` and is then removed.
        m_fx.reset();
        setDetachedErrorHandler({});
    }

    void cardsByRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("cards");
        QTest::newRow("user") << "user" << 6;
        QTest::newRow("auditor") << "auditor" << 6;
        QTest::newRow("risk_owner") << "risk_owner" << 6;
        QTest::newRow("admin") << "admin" << 7;
        QTest::newRow("super_admin") << "super_admin" << 7;
    }
    void cardsByRole()
    {
        QFETCH(QString, role);
        QFETCH(int, cards);
        startAs(role);
        // Scripted after `startAs`, since the box that `init` prepared went away with the old
        // fixture.
        m_fx->box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"healthy","version":"2.4.1"})")});
        auto page = makePage();
        const QStringList titles = page->cardTitles();
        QCOMPARE(titles.size(), cards);
        // The first six cards and their order are the same for every role; the administrators'
        // extra card can only come last.
        QCOMPARE(titles.mid(0, 6), (QStringList{"Account", "Appearance", "Sovereignty", "Allowed in Auto", "MCP servers", "Connection"}));
        if (cards == 7) QCOMPARE(titles.last(), QStringLiteral("Server status"));
        QCOMPARE(child<QLabel>(page.get(), "signed-in-as")->text(), QStringLiteral("sara  ·  ") + roleLabel(role));
        QCOMPARE(child<QLabel>(page.get(), "server-address")->text(), m_fx->box.baseUrl());
        // The version source is a task, so the label is filled in later and has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(page->version(), QStringLiteral("v1.2.3 (build 45)"), kWaitBoundMs);
        // The close button of the frame closes the page.
        QTest::mouseClick(child<QToolButton>(page.get(), "page-close"), Qt::LeftButton);
        QCOMPARE(m_closed, 1);
    }

    // The version line carries the build's own number: the commit count of the
    // source tree it was built from (unless the release build gave one).
    void versionLineHasTheRealBuildNumber()
    {
        startAs(QStringLiteral("user"));
        // The application version is global to the process; it is remembered here and put back
        // once the page has shown its line.
        const QString before = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        auto page = std::make_unique<SettingsPage>(m_fx->context(), [] {}, m_fx->dialogs, applicationVersionSource());
        page->show();
        QTRY_COMPARE_WITH_TIMEOUT(page->version(), QStringLiteral("v0.1.0 (build %1)").arg(QString::fromLatin1(buildNumber())), kWaitBoundMs);
        QCoreApplication::setApplicationVersion(before);
        const QString commit = QString::fromLatin1(buildCommit());
        // Without a commit there is nothing to compare the number with, so only the text of the
        // version line has been checked by then.
        if (commit.isEmpty()) QSKIP("built outside a git checkout or with a given build number");
        const QString source = QString::fromLatin1(buildSourceDir());
        // A shallow clone holds just part of the history, so counting commits would give too low a
        // number; there the build number is the first 7 characters of the commit name.
        if (runGit(source, {QStringLiteral("rev-parse"), QStringLiteral("--is-shallow-repository")}) == u"true")
            QCOMPARE(QString::fromLatin1(buildNumber()), commit.left(7));
        else
            QCOMPARE(QString::fromLatin1(buildNumber()), runGit(source, {QStringLiteral("rev-list"), QStringLiteral("--count"), commit}));
    }

    // The build's facts are written again at every build: the number follows the
    // commit being built (a new commit gives a new number without a new configure),
    // a shallow clone shows the commit's short name rather than a wrong count, and a
    // given number wins.
    void buildNumberFollowsTheCommit()
    {
        const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        if (cmake.isEmpty()) QSKIP("cmake is not on PATH");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString repo = dir.filePath(QStringLiteral("repo"));
        QVERIFY(QDir().mkpath(repo));
        runGit(repo, {QStringLiteral("init"), QStringLiteral("-q")});
        const auto commit = [&](const QString &message) {
            // Name and email are passed on the command line so that the commit also works on a
            // machine with no git identity, and `--allow-empty` lets it succeed without any file.
            runGit(repo, {QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                          QStringLiteral("user.email=t@t"), QStringLiteral("commit"), QStringLiteral("-q"),
                          QStringLiteral("--allow-empty"), QStringLiteral("-m"), message});
        };
        const QString out = dir.filePath(QStringLiteral("build_info.cpp"));
        // Runs the CMake script on its own and returns the number found in the generated source.
        // On failure it returns a sentence saying what went wrong, which then shows up in the
        // failed comparison.
        const auto write = [&](const QString &source, const QString &number) {
            QProcess p;
            // The definitions stand before `-P` because CMake only hands the script those that
            // precede it.
            p.start(cmake, {QStringLiteral("-DSOURCE_DIR=") + source,
                            QStringLiteral("-DTEMPLATE=" QV_TEST_DATA_DIR "/../../src/core/build_info.cpp.in"),
                            QStringLiteral("-DOUT=") + out, QStringLiteral("-DNUMBER=") + number,
                            QStringLiteral("-P"), QStringLiteral(QV_TEST_DATA_DIR "/../../cmake/build_info.cmake")});
            if (!p.waitForFinished(120000) || p.exitCode() != 0) return QStringLiteral("failed: ") + QString::fromUtf8(p.readAllStandardError());
            QFile f(out);
            if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("not written");
            const QString text = QString::fromUtf8(f.readAll());
            const qsizetype at = text.indexOf(QStringLiteral("buildNumber() { return \""));
            if (at < 0) return QStringLiteral("no number in: ") + text;
            // Skips the searched text including its opening quote and reads up to the next one:
            // from `buildNumber() { return "3"` it returns 3.
            const qsizetype from = at + qsizetype(qstrlen("buildNumber() { return \""));
            return text.mid(from, text.indexOf(u'"', from) - from);
        };
        commit(QStringLiteral("one"));
        commit(QStringLiteral("two"));
        // An empty number means none was given, so the count of the two commits made so far is
        // used.
        QCOMPARE(write(repo, QString()), QStringLiteral("2"));
        commit(QStringLiteral("three"));
        QCOMPARE(write(repo, QString()), QStringLiteral("3"));
        // The repository has three commits at this point, so 812 can only come from the given
        // number.
        QCOMPARE(write(repo, QStringLiteral("812")), QStringLiteral("812"));

        const QString shallow = dir.filePath(QStringLiteral("shallow"));
        runGit(dir.path(), {QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--depth=1"),
                            QStringLiteral("file://") + repo, shallow});
        const QString head = runGit(shallow, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        // A full commit name has 40 characters. Checking that here stops the test if the clone
        // failed, when `head` would be empty.
        QCOMPARE(head.size(), 40);
        QCOMPARE(write(shallow, QString()), head.left(7));
        // This folder merely contains repositories and is none itself; git searches upwards and
        // not into subfolders, so no commit is found and the fallback name is used.
        QCOMPARE(write(dir.path(), QString()), QStringLiteral("dev"));
    }

    void unreadableVersionLeavesDots()
    {
        auto page = makePage(std::nullopt);
        // There is no change to wait for, so the event loop simply runs for a moment to let the
        // empty answer arrive before the label is checked.
        QTest::qWait(20);
        QCOMPARE(child<QLabel>(page.get(), "client-version")->text(), QStringLiteral("…"));
    }

    void email_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("stored");
        // The stored address is the server's answer when it names one, even though something else
        // was typed; the next row falls back to the typed text, and a refusal leaves the old
        // address alone.
        QTest::newRow("answer email kept") << QByteArray(R"({"email":"new@box.lan"})") << 200 << "Saved" << "new@box.lan";
        QTest::newRow("answer without email keeps the field") << QByteArray(R"({"ok":true})") << 200 << "Saved" << "typed@x.org";
        QTest::newRow("refused") << QByteArray(R"({"detail":"Email already in use"})") << 409 << "Email already in use" << "sara@example.org";
    }
    void email()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, stored);
        m_fx->box.on("PATCH", "/api/auth/me", {FakeAnswer::json(status, answer).withHeader("X-Delay", "0")});
        auto page = makePage();
        auto *field = child<QLineEdit>(page.get(), "email");
        QCOMPARE(field->text(), QStringLiteral("sara@example.org"));
        // The surrounding spaces separate two rules checked below: the request and the store get
        // the trimmed address, while the field keeps exactly what was typed.
        field->setText(QStringLiteral("  typed@x.org "));
        QTest::mouseClick(child<QPushButton>(page.get(), "save-email"), Qt::LeftButton);
        // Checked straight after the click, before the answer can be processed: the page must
        // enter its saving state at once so that a second click cannot send the form again.
        QVERIFY(page->savingEmail());
        QCOMPARE(child<QPushButton>(page.get(), "save-email")->text(), QStringLiteral("…"));
        QVERIFY(!child<QPushButton>(page.get(), "save-email")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page->savingEmail(), kWaitBoundMs);
        QCOMPARE(page->emailMessage(), std::optional<QString>(message));
        QCOMPARE(child<QLabel>(page.get(), "email-message")->text(), message);
        QCOMPARE(m_fx->auth->email(), stored);
        QCOMPARE(lastBody("/api/auth/me"), (QJsonObject{{"email", "typed@x.org"}}));
        QCOMPARE(field->text(), QStringLiteral("  typed@x.org "));
        // A refusal such as the 409 is shown in the page and must not also surface as an uncaught
        // error.
        QVERIFY(m_uncaught.isEmpty());
    }
    void emailAnswerNotJsonIsReported()
    {
        // The status is a success but the body cannot be parsed. That error goes to the detached
        // handler, and the page must still leave its saving state, enable the button and show no
        // message of its own.
        m_fx->box.on("PATCH", "/api/auth/me", {FakeAnswer::text(200, "ok")});
        auto page = makePage();
        QTest::mouseClick(child<QPushButton>(page.get(), "save-email"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_uncaught.size(), 1, kWaitBoundMs);
        QVERIFY(!page->savingEmail());
        QVERIFY(child<QPushButton>(page.get(), "save-email")->isEnabled());
        QVERIFY(!page->emailMessage());
    }

    void password_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("cleared");
        // Too short by one character, so the page refuses it without asking the server; the status
        // in this row is never used.
        QTest::newRow("7 characters") << "1234567" << 200 << false << "New password must be at least 8 characters" << false;
        // Passwords are not trimmed: eight spaces count as eight characters and are sent as they
        // are.
        QTest::newRow("8 spaces sent unchanged") << "        " << 200 << true << "Password updated" << true;
        QTest::newRow("refused keeps the fields") << "longenough" << 400 << true << "Current password is wrong" << false;
    }
    void password()
    {
        QFETCH(QString, typed);
        QFETCH(int, status);
        QFETCH(bool, sent);
        QFETCH(QString, message);
        QFETCH(bool, cleared);
        m_fx->box.on("PATCH", "/api/auth/me",
                     {FakeAnswer::json(status, status == 200 ? QByteArray("{}") : QByteArray(R"({"detail":"Current password is wrong"})"))});
        auto page = makePage();
        auto *current = child<QLineEdit>(page.get(), "current-password");
        auto *fresh = child<QLineEdit>(page.get(), "new-password");
        QVERIFY(current->text().isEmpty() && fresh->text().isEmpty());
        QCOMPARE(fresh->echoMode(), QLineEdit::Password);
        QCOMPARE(current->echoMode(), QLineEdit::Password);
        // The spaces around the current password must reach the server too, as the body check
        // below expects " old ".
        current->setText(QStringLiteral(" old "));
        fresh->setText(typed);
        QTest::mouseClick(child<QPushButton>(page.get(), "update-password"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->passwordMessage(), std::optional<QString>(message), kWaitBoundMs);
        QVERIFY(!page->savingPassword());
        // Leaves time for a request that should not have been sent to reach the box before the
        // requests are counted.
        QTest::qWait(20);
        QCOMPARE(m_fx->box.requestsTo("/api/auth/me").size(), sent ? 1 : 0);
        if (sent) {
            const QByteArray raw = m_fx->box.requestsTo("/api/auth/me").first().body;
            QCOMPARE(QJsonDocument::fromJson(raw).object(), (QJsonObject{{"new_password", typed}, {"current_password", " old "}}));
            // The order is checked on the raw bytes because a parsed `QJsonObject` does not keep
            // the order in which the keys were sent.
            QVERIFY(raw.indexOf("new_password") < raw.indexOf("current_password"));
        }
        // Both fields are emptied only after a success; after a refusal, local or from the server,
        // the user can correct the text already typed.
        QCOMPARE(fresh->text().isEmpty(), cleared);
        QCOMPARE(current->text().isEmpty(), cleared);
        QVERIFY(child<QPushButton>(page.get(), "update-password")->isEnabled());
    }

    void health_data()
    {
        QTest::addColumn<int>("how");  // 0: answer, 1: no answer
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::newRow("healthy") << 0 << 200 << QByteArray(R"({"status":"healthy","version":"2.4.1"})") << "healthy  ·  v2.4.1";
        // A status of spaces counts as missing, and a missing version is shown as a question mark.
        QTest::newRow("blank status") << 0 << 200 << QByteArray(R"({"status":"  "})") << "No status reported  ·  v?";
        QTest::newRow("500 boom") << 0 << 500 << QByteArray(R"({"detail":"boom"})") << "boom (HTTP 500)";
        // The code is appended only when the detail does not already contain it, so "(HTTP 503)"
        // appears once. The `j` delimiter of the raw string is required, because the body contains
        // `)"`, which would end a plain one.
        QTest::newRow("503 says so") << 0 << 503 << QByteArray(R"j({"detail":"down (HTTP 503)"})j") << "down (HTTP 503)";
        QTest::newRow("not an object") << 0 << 200 << QByteArray("[1]") << "Unreachable";
        QTest::newRow("no answer") << 1 << 0 << QByteArray() << "Unreachable";
    }
    void health()
    {
        QFETCH(int, how);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        startAs(QStringLiteral("admin"));
        if (how == 0)
            m_fx->box.on("GET", "/health", {FakeAnswer::json(status, body)});
        else
            m_fx->box.on("GET", "/health", {FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        auto page = makePage();
        // The page is already checking when `makePage` returns, so this wait cannot pass before
        // the check has begun.
        QTRY_VERIFY_WITH_TIMEOUT(!page->checkingHealth(), kWaitBoundMs);
        QCOMPARE(page->healthText(), line);
    }
    void healthCheckingDisablesRefresh()
    {
        startAs(QStringLiteral("super_admin"));
        // The first request gets silence, which keeps the check pending for as long as the test
        // looks at the page.
        m_fx->box.on("GET", "/health", {FakeAnswer::faulty(FakeAnswer::Fault::silence), FakeAnswer::json(200, R"({"status":"degraded"})")});
        auto page = makePage();
        QVERIFY(page->checkingHealth());
        QCOMPARE(page->healthText(), QStringLiteral("Checking…"));
        auto *refresh = child<QToolButton>(page.get(), "health-refresh");
        QVERIFY(!refresh->isEnabled());
        page.reset();  // closed while the check runs: nothing is touched afterwards
        QTest::qWait(20);
    }

    void liveThemeAndLanguage()
    {
        auto page = makePage();
        auto *theme = child<SegmentedSelector>(page.get(), "theme-selector");
        QCOMPARE(theme->selected(), QStringLiteral("light"));
        QCOMPARE(theme->labels(), (QStringList{"System", "Light", "Dark"}));
        QSignalSpy themeChanged(m_fx->theme, &ThemeController::changed);
        // Segments are numbered from 0 in the order of the labels, so 1 is Light, the current
        // choice, and 2 is Dark.
        QTest::mouseClick(theme, Qt::LeftButton, {}, theme->segmentRect(1).center());
        QCOMPARE(themeChanged.size(), 0);  // the selected segment changes nothing
        QTest::mouseClick(theme, Qt::LeftButton, {}, theme->segmentRect(2).center());
        QCOMPARE(m_fx->theme->mode(), ThemeMode::Dark);
        QCOMPARE(theme->selected(), QStringLiteral("dark"));

        auto *language = child<SegmentedSelector>(page.get(), "language-selector");
        QCOMPARE(language->labels(), (QStringList{"English", "العربية"}));
        QTest::mouseClick(language, Qt::LeftButton, {}, language->segmentRect(1).center());
        QCOMPARE(m_fx->locale->code(), QStringLiteral("ar"));
        QCOMPARE(page->cardTitles().first(), trIn(QStringLiteral("ar"), QStringLiteral("account")));
        QCOMPARE(page->scaffold()->header()->title(), trIn(QStringLiteral("ar"), QStringLiteral("settings")));
        // `theme` was fetched before the language changed and is still used here: the selector has
        // to be relabelled in place, not replaced. The same page object shows its cards, header
        // and buttons in the new language without being reopened.
        QCOMPARE(theme->labels().last(), trIn(QStringLiteral("ar"), QStringLiteral("dark")));
        QCOMPARE(child<QPushButton>(page.get(), "save-email")->text(), trIn(QStringLiteral("ar"), QStringLiteral("save")));
        QCOMPARE(page->sovereigntySection()->enforceRow()->findChild<QLabel *>()->text(),
                 trIn(QStringLiteral("ar"), QStringLiteral("enforce_cap")));
    }

    // Every field of the page stands at 13.5 logical pixels, in both themes.
    void fieldsAtTheirSize()
    {
        auto page = makePage();
        const QList<QLineEdit *> fields = page->findChildren<QLineEdit *>();
        // Guards the loop below, which would pass without checking anything if no field were
        // found.
        QVERIFY(fields.size() >= 3);
        for (bool dark : {true, false}) {
            // Dark comes first and light last, so the shared theme is left light for the tests
            // that follow.
            AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
            for (QLineEdit *e : fields) QVERIFY2(fontPixels(e->font()) == 13.5, qPrintable(e->objectName()));
        }
    }

    void signOutForgetsTheSession()
    {
        auto page = makePage();
        // A chat controller on the same context holds secrets in memory, and signing out from the
        // settings page has to reach it although the page does not know it.
        ChatController chat(m_fx->context());
        chat.start();
        chat.pageState().sudoPassword = QStringLiteral("hunter2");
        chat.pageState().boxKey = QJsonObject{{"keyId", "k1"}};
        chat.pageState().boxKeyServer = m_fx->box.baseUrl();
        QSignalSpy ending(m_fx->auth, &AuthStore::signingOut);
        QTest::mouseClick(child<QPushButton>(page.get(), "settings-sign-out"), Qt::LeftButton);
        // Signing out finishes later than the click; the checks on the token, the credential store
        // and the chat's state are only meaningful once the session has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->auth->isAuthed(), kWaitBoundMs);
        QCOMPARE(ending.size(), 1);
        QVERIFY(!bearerToken());
        QVERIFY(!m_fx->secrets.contains(AuthStore::kTokenSecret));
        // The session's secrets kept in memory go with it.
        QVERIFY(!chat.state().sudoPassword);
        QVERIFY(!chat.state().boxKey);
        QVERIFY(!chat.state().boxKeyServer);
        chat.dispose();
    }

    // --- sovereignty ------------------------------------------------------------

    void allowUnsignedFollowsEnforcement()
    {
        // Set before the page is built, so the switches must take their first state from the
        // store.
        m_fx->sovereignty->setEnforceCap(false);
        m_fx->sovereignty->setAllowUnsignedDev(true);
        auto page = makePage();
        SovereigntySection *s = page->sovereigntySection();
        QVERIFY(!s->enforceRow()->toggle()->isChecked());
        QVERIFY(s->unsignedRow()->toggle()->isChecked());
        // With enforcement off the second switch has no say, so it is disabled, yet it still shows
        // the stored value and does not fall back to off.
        QVERIFY(!s->unsignedRow()->toggle()->isEnabled());
        QTest::mouseClick(s->enforceRow()->toggle(), Qt::LeftButton);
        QVERIFY(m_fx->sovereignty->enforceCap());
        QVERIFY(s->unsignedRow()->toggle()->isEnabled());
        QTest::mouseClick(s->unsignedRow()->toggle(), Qt::LeftButton);
        QVERIFY(!m_fx->sovereignty->allowUnsignedDev());
        // The change must reach the saved preferences as well as the store in memory.
        QCOMPARE(m_fx->prefs.getBool(QStringLiteral("qv_allow_unsigned_dev")), std::optional<bool>(false));
    }

    void pinnedKeyId()
    {
        auto page = makePage();
        SovereigntySection *s = page->sovereigntySection();
        QLineEdit *pin = s->pinField();
        QVERIFY(pin->text().isEmpty());
        // Setting the text is enough to save it, with no button to press. The store gets the
        // trimmed id while the field is left alone, so the user's typing is not disturbed.
        pin->setText(QStringLiteral("  box-k1 "));
        QCOMPARE(m_fx->sovereignty->pinnedKeyId(), QStringLiteral("box-k1"));
        QCOMPARE(pin->text(), QStringLiteral("  box-k1 "));
        // A text that is no key id is not saved, and says so.
        pin->setText(QStringLiteral("box k1"));
        // The space inside the text makes it invalid, and the last good pin stays in force while
        // the problem is shown.
        QCOMPARE(m_fx->sovereignty->pinnedKeyId(), QStringLiteral("box-k1"));
        QCOMPARE(s->pinProblem(), qv::tr(QStringLiteral("pinned_keyid_bad")));
        pin->setText(QStringLiteral("box-k2"));
        QVERIFY(s->pinProblem().isEmpty());
        QCOMPARE(m_fx->sovereignty->pinnedKeyId(), QStringLiteral("box-k2"));
        // Clearing asks first; declined, the field shows the pin again.
        m_fx->dialogs->confirms = {false, true};
        // The first scripted reply is a refusal, so the pin is kept. The question is answered
        // through the event loop, which is why the field is waited for.
        pin->clear();
        QTRY_COMPARE_WITH_TIMEOUT(pin->text(), QStringLiteral("box-k2"), kWaitBoundMs);
        QCOMPARE(m_fx->sovereignty->pinnedKeyId(), QStringLiteral("box-k2"));
        QCOMPARE(m_fx->dialogs->asked.last().title, qv::tr(QStringLiteral("pinned_keyid_clear_q")));
        // Only spaces trim down to nothing, so this counts as clearing and asks again; the second
        // scripted reply agrees.
        pin->setText(QStringLiteral("   "));
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->sovereignty->pinnedKeyId(), QString(), kWaitBoundMs);
        // Two questions in all: putting the pin back after the refusal did not ask a third time.
        QCOMPARE(m_fx->dialogs->asked.size(), 2);
        // A cleared pin is saved as an empty string; the key itself stays in the preferences.
        QCOMPARE(m_fx->prefs.getString(QStringLiteral("qv_pinned_key_id")), std::optional<QString>(QString()));
    }

    // --- always-allow rules -----------------------------------------------------

    void rulesListed()
    {
        // Four entries arrive and three are listed, since "junk" is not an object. The numeric id
        // 7 is handled as the text "7", a known code is translated into the title, a label is used
        // as it is, and an empty code leaves the title empty.
        m_fx->box.on("GET", "/api/user/settings/auto-allowances",
                     {FakeAnswer::json(200, R"({"items":[{"id":"a","code":"read_only","workspace":"C:\\proj"},
                                                         {"id":7,"label":"Run npm test"}, "junk",
                                                         {"id":"c","code":""}]})")});
        // The two answers are served in order: the first removal fails with 500, the second
        // succeeds with 204.
        m_fx->box.onPrefix("DELETE", "/api/user/settings/auto-allowances/",
                           {FakeAnswer::json(500, R"({"detail":"disk full"})"), FakeAnswer::empty(204)});
        auto page = makePage();
        AutoAllowancesSection *s = page->autoAllowancesSection();
        QTRY_VERIFY_WITH_TIMEOUT(s->items().has_value(), kWaitBoundMs);
        QCOMPARE(s->items()->size(), 3);
        QVERIFY(!s->loading());
        QWidget *a = s->rowFor(QStringLiteral("a"));
        QVERIFY(a);
        QCOMPARE(a->findChild<QLabel *>(QStringLiteral("rule-title"))->text(), qv::tr(QStringLiteral("always_read_only")));
        QCOMPARE(a->findChild<QLabel *>(QStringLiteral("rule-workspace"))->text(), QStringLiteral("C:\\proj"));
        QCOMPARE(s->rowFor(QStringLiteral("7"))->findChild<QLabel *>(QStringLiteral("rule-title"))->text(), QStringLiteral("Run npm test"));
        QCOMPARE(s->rowFor(QStringLiteral("c"))->findChild<QLabel *>(QStringLiteral("rule-title"))->text(), QString());

        // A failed removal keeps the rule and shows why; the next one removes it.
        auto *remove = s->rowFor(QStringLiteral("7"))->findChild<QPushButton *>(QStringLiteral("rule-remove"));
        QTest::mouseClick(remove, Qt::LeftButton);
        // The row is marked as being removed at once and its button disabled, so the same rule
        // cannot be sent for removal twice.
        QVERIFY(s->removing().contains(QStringLiteral("7")));
        QVERIFY(!remove->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(s->removing().isEmpty(), kWaitBoundMs);
        QCOMPARE(s->error(), std::optional<QString>(QStringLiteral("disk full")));
        QVERIFY(s->rowFor(QStringLiteral("7")));
        // The button fetched before the failure is used again, so a failed removal must leave the
        // row's widgets in place.
        QVERIFY(remove->isEnabled());
        // A failed removal is shown through the same line as a failed load, so it carries the same
        // prefix.
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("auto-allowances-error"))->text(),
                 QStringLiteral("Could not load the list: disk full"));
        QTest::mouseClick(remove, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!s->rowFor(QStringLiteral("7")), kWaitBoundMs);
        QCOMPARE(s->items()->size(), 2);
        QCOMPARE(m_fx->box.requestsTo("/api/user/settings/auto-allowances/7").size(), 2);
        // An earlier error line stays after a later success.
        QVERIFY(s->error().has_value());
        // The list was fetched just once: a successful removal takes the rule out locally and does
        // not load everything again.
        QCOMPARE(m_fx->box.requestsTo("/api/user/settings/auto-allowances").size(), 1);
    }

    void rulesFailures_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("error");
        // A missing or malformed `items` in a successful answer is read as an empty list, not as
        // an error.
        QTest::newRow("items missing") << QByteArray(R"({"x":1})") << 200 << "Nothing allowed yet." << QString();
        QTest::newRow("items not a list") << QByteArray(R"({"items":"no"})") << 200 << "Nothing allowed yet." << QString();
        QTest::newRow("refused") << QByteArray(R"({"detail":"forbidden"})") << 403 << QString() << "forbidden";
    }
    void rulesFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QString, none);
        QFETCH(QString, error);
        m_fx->box.on("GET", "/api/user/settings/auto-allowances", {FakeAnswer::json(status, answer)});
        auto page = makePage();
        AutoAllowancesSection *s = page->autoAllowancesSection();
        // Either outcome ends the wait, because a refusal never fills in the items.
        QTRY_VERIFY_WITH_TIMEOUT(s->items() || s->error(), kWaitBoundMs);
        // After a refusal the line about nothing being allowed must stay empty, since the real
        // list is not known.
        QCOMPARE(s->emptyLine(), none);
        QCOMPARE(s->error().value_or(QString()), error);
        QVERIFY(!s->loading());
    }

    // --- MCP servers ----------------------------------------------------------

    void mcpEmptyAndPresets()
    {
        auto page = makePage();
        McpSection *s = page->mcpSection();
        QCOMPARE(s->emptyLine(), qv::tr(QStringLiteral("mcp_none")));
        QCOMPARE(s->footerText(), QStringLiteral("0 tools available"));
        // `isHidden` looks at the button's own state, so the result does not depend on whether its
        // parents are on screen.
        QVERIFY(s->reconnectButton()->isHidden());
        QVERIFY(!s->addButton()->isHidden());
        // "git" twice gives git and git-2; a folder is asked for the filesystem server.
        m_fx->dialogs->choices = {QStringLiteral("preset:git"), QStringLiteral("preset:git"), QStringLiteral("preset:filesystem"),
                                  QStringLiteral("preset:filesystem"), QStringLiteral("preset:filesystem")};
        // The three folder answers go to the three filesystem choices in turn: the first is
        // accepted, "/" needs a confirmation that the next line declines, and the last is a
        // cancelled picker. Five choices therefore add three servers.
        m_fx->dialogs->folders = {QStringLiteral("/home/sara/proj"), QStringLiteral("/"), std::nullopt};
        m_fx->dialogs->confirms = {false};
        for (int i = 0; i < 5; ++i) test::run(s->addServer());
        QCOMPARE(s->rowNames(), (QStringList{"git", "git-2", "filesystem"}));
        QCOMPARE(m_fx->mcp->configs().at(2).args.last(), QStringLiteral("/home/sara/proj"));
        // The folder picker says what it chooses.
        QCOMPARE(m_fx->dialogs->folderTitles.value(0), QStringLiteral("Choose the folder the file server may reach"));
        // Only the root folder led to a question; the ordinary folder was taken without one.
        QCOMPARE(m_fx->dialogs->asked.size(), 1);
        QCOMPARE(m_fx->dialogs->asked.first().title, qv::tr(QStringLiteral("mcp_fs_root_q")));
        QVERIFY(!s->reconnectButton()->isHidden());
        QVERIFY(s->emptyLine().isEmpty());
        // The added servers start connecting by themselves, so the attempts are left to end before
        // a row is removed.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->mcp->connecting(), kWaitBoundMs);
        // Removing takes effect at once, without a question.
        QTest::mouseClick(s->rowFor(QStringLiteral("git-2"))->findChild<QToolButton *>(QStringLiteral("mcp-remove")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(s->rowNames(), (QStringList{"git", "filesystem"}), kWaitBoundMs);
        QCOMPARE(m_fx->dialogs->asked.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->mcp->connecting(), kWaitBoundMs);
    }

    void mcpCustomNotAdded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("env");
        // Each row has one fault and is otherwise acceptable, so a failure points at a single
        // rule: a name, a command that is not blank, and an equals sign in every environment
        // entry.
        QTest::newRow("empty name") << "" << "npx" << "";
        QTest::newRow("command of spaces") << "t" << "   " << "";
        QTest::newRow("environment entry without =") << "t" << "npx" << "TOKEN";
    }
    void mcpCustomNotAdded()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        QFETCH(QString, env);
        auto page = makePage();
        m_fx->dialogs->choices = {QStringLiteral("custom")};
        m_fx->dialogs->customs = {CustomMcpAnswer{name, command, QString(), env}};
        test::run(page->mcpSection()->addServer());
        QVERIFY(m_fx->mcp->configs().isEmpty());
        // Both dialogs were opened, which shows that the entry was turned down after it had been
        // filled in.
        QCOMPARE(m_fx->dialogs->calls, (QStringList{"choose:6", "custom"}));
    }

    void mcpRealServerThroughTheCard()
    {
        const QString script = QFileInfo(QStringLiteral(QV_TEST_DATA_DIR "/../support/npm/node_modules/@modelcontextprotocol/"
                                                                         "server-memory/dist/index.js"))
                                   .absoluteFilePath();
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) QSKIP("node is not installed");
        if (!QFileInfo::exists(script)) QSKIP("run scripts/install-npm-deps.sh");
        // The server is a separate node process that runs in real time, so the fixture is started
        // again without virtual time.
        startAs(QStringLiteral("user"), false);
        QTemporaryDir dir;
        // The arguments field is split at white space: a checkout whose path holds a
        // space reaches the server through a link that holds none.
        const QString server = dir.filePath(QStringLiteral("server-memory.js"));
        if (server.contains(QRegularExpression(QStringLiteral("\\s"))))
            QSKIP("the temporary folder's path holds white space, which the arguments field splits at");
        QVERIFY(QFile::link(script, server));
        auto page = makePage();
        McpSection *s = page->mcpSection();
        const QString memoryFile = dir.filePath(QStringLiteral("memory.jsonl"));
        m_fx->dialogs->choices = {QStringLiteral("custom"), QStringLiteral("custom")};
        // The spaces around the name and the arguments must be trimmed away, as the row is later
        // looked up as plain "memory". The second server names a program that does not exist and
        // has to end in an error without disturbing the first.
        m_fx->dialogs->customs = {CustomMcpAnswer{QStringLiteral(" memory "), QStringLiteral("node"),
                                                  QStringLiteral("  ") + server + QStringLiteral(" \t"),
                                                  QStringLiteral("MEMORY_FILE_PATH=") + memoryFile},
                                  CustomMcpAnswer{QStringLiteral("ghost"), QStringLiteral("no-such-program-qv"),
                                                  QStringLiteral("-y"), QString()}};
        test::run(s->addServer());
        test::run(s->addServer());
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->mcp->connecting(), kWaitBoundMs);
        auto detail = [s](const char *name) {
            // Looks the row up anew on each call, so it reads the current state even if the list
            // has rebuilt its rows.
            return s->rowFor(QString::fromLatin1(name))->findChild<QLabel *>(QStringLiteral("mcp-detail"))->toolTip();
        };
        QVERIFY2(detail("memory").contains(QStringLiteral("  ·  connected (")), qPrintable(detail("memory")));
        QVERIFY(detail("memory").contains(QStringLiteral("MEMORY_FILE_PATH=••••")));
        // The tooltip is HTML, so the path is escaped before the search; a path holding `&` would
        // otherwise be missed even if it were shown.
        QVERIFY(!detail("memory").contains(memoryFile.toHtmlEscaped()));
        QVERIFY2(detail("ghost").contains(QStringLiteral("error: ")), qPrintable(detail("ghost")));
        QVERIFY(s->footerText().endsWith(QStringLiteral(" tools available")));
        QVERIFY(!s->footerText().startsWith(QStringLiteral("0 ")));
        // The environment value lives in the credential store, never in the preferences.
        QVERIFY(m_fx->secrets.value(mcpEnvSecretKey(QStringLiteral("memory"))).contains(memoryFile));
        // Every preference is searched, not just the MCP ones, so the value cannot hide under
        // another key.
        for (const QString &key : m_fx->prefs.keys())
            QVERIFY(!m_fx->prefs.getString(key).value_or(QString()).contains(memoryFile));

        // Off: "disabled", never connected; on again: connected.
        auto *toggle = s->rowFor(QStringLiteral("memory"))->findChild<ToggleSwitch *>(QStringLiteral("mcp-toggle"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->mcp->connecting(), kWaitBoundMs);
        QVERIFY2(detail("memory").endsWith(QStringLiteral("  ·  disabled  ·  MEMORY_FILE_PATH=••••")), qPrintable(detail("memory")));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(detail("memory").contains(QStringLiteral("connected (")), kWaitBoundMs);
        QTest::mouseClick(s->reconnectButton(), Qt::LeftButton);
        // Reconnecting starts with the click itself; while it lasts the footer shows the progress
        // and the button is hidden, so it cannot be started twice.
        QVERIFY(m_fx->mcp->connecting());
        QCOMPARE(s->footerText(), qv::tr(QStringLiteral("connecting")));
        QVERIFY(s->reconnectButton()->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(!m_fx->mcp->connecting(), kWaitBoundMs);
        QVERIFY(detail("memory").contains(QStringLiteral("connected (")));
        // Both entries are removed before `dir` goes out of scope and takes the linked script and
        // the memory file with it.
        test::run(m_fx->mcp->remove(QStringLiteral("memory")));
        test::run(m_fx->mcp->remove(QStringLiteral("ghost")));
    }
};

QTEST_MAIN(TstSettingsPage)
#include "tst_settings_page.moc"
