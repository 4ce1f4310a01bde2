/*
 * Runs the sign-in page against a fake appliance server and checks what it shows, what it sends
 * and how it is laid out. init() puts fresh in-memory stores in force and starts a server; a test
 * then scripts its routes, calls startStore() to seed the preferences and build the AuthStore, and
 * makes a page from services(). That order counts, because the page takes its address from the
 * store and reads the domains once it is shown. Requests travel over the event loop, so tests wait
 * on the page's state or the server's record before comparing. cleanup() takes the shared stores
 * and the token down again.
 */
#include "core/api_client.h"
#include "core/appliance_session.h"
#include "i18n/tr.h"
#include "state/auth_store.h"
#include "state/credential_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "state/app_context.h"
#include "support/wait_bound.h"
#include "ui/shell/login_page.h"
#include "ui/widgets/client_style.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::kWaitBoundMs;

class TstLoginPage : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;
    // Both stores are put in force process-wide by init(), but stay owned here.
    MemoryCredentialStore *m_secrets = nullptr;
    // New for each test, so its record of requests holds nothing from another one.
    test::FakeAppliance *m_box = nullptr;
    // Null until startStore(); services() copies the pointer, so it must be called after that.
    AuthStore *m_auth = nullptr;

    // A null backend leaves the preference unset, while an empty one stores an empty address;
    // tests pass the empty one to have a page that asks no server on opening. The values must be
    // in place before init() reads them.
    void startStore(const QString &backend, const QString &domain = {})
    {
        if (!backend.isNull()) m_prefs->setString(QStringLiteral("qv_backend"), backend);
        if (!domain.isEmpty()) m_prefs->setString(QStringLiteral("qv_domain"), domain);
        m_auth = new AuthStore(this);
        // Runs the start-up to its end, so the page is not built on a half-loaded store.
        test::run(m_auth->init());
    }
    // What the page is handed: the session store, the client and its session.
    AppContext services() const
    {
        AppContext c;
        c.auth = m_auth;
        c.api = &api();
        c.session = &applianceSession();
        return c;
    }
    // Finds by object name, so those names are part of what the page must keep. An unknown name
    // gives null.
    static QLineEdit *field(LoginPage &p, const char *name) { return p.findChild<QLineEdit *>(QString::fromLatin1(name)); }
    // Accepts either of two names because the main button is looked up in the enrolment step as
    // well, where it reads "Back".
    static QPushButton *mainButton(LoginPage &p)
    {
        for (auto *b : p.findChildren<QPushButton *>())
            if (b->objectName() == QLatin1String("sign-in") || b->objectName() == QLatin1String("enrol-back")) return b;
        return nullptr;
    }
    static QString errorText(LoginPage &p) { return p.findChild<QLabel *>(QStringLiteral("error-box"))->text(); }

private Q_SLOTS:
    // As in the client, whose theme puts its own style in force before any view.
    void initTestCase() { useClientStyle(); }

    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        m_secrets = new MemoryCredentialStore;
        setPreferences(m_prefs);
        setCredentials(m_secrets);
        m_box = new test::FakeAppliance;
        QVERIFY(m_box->start());
        // Set for each test, because most expected texts are in English and a test that ends early
        // may leave Arabic behind.
        setCurrentLanguage(QStringLiteral("en"));
    }
    void cleanup()
    {
        // The store goes first, while the preferences, credentials and server it works with still
        // exist.
        delete m_auth;
        // Keeps the next cleanup() from deleting it twice if a test ends before startStore().
        m_auth = nullptr;
        delete m_box;
        // Taken out of force before they are deleted, so that no lookup can reach a dead store.
        setPreferences(nullptr);
        setCredentials(nullptr);
        delete m_prefs;
        delete m_secrets;
        // The token is process-wide too: without this a sign-in could carry over into the next
        // test.
        setBearerToken(std::nullopt);
    }

    void emptyAddressReadsNoDomains()
    {
        startStore(QStringLiteral(""));
        LoginPage page(services());
        page.show();
        // Nothing signals that a request was not sent, so a fixed wait gives one time to arrive.
        QTest::qWait(100);
        QVERIFY(m_box->requests().isEmpty());
        QVERIFY(!page.findChild<QComboBox *>(QStringLiteral("domain"))->isVisibleTo(&page));
        QCOMPARE(field(page, "server")->placeholderText(), AuthStore::kDefaultBackend);
    }

    // The rows separate a list that was read, which decides alone what can be chosen, from one
    // that could not be read, which leaves the stored domain standing. A null domainAfter means
    // the local account; items are the labels in order, compared when the choice is shown.
    void domains_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("choiceShown");
        QTest::addColumn<QString>("domainAfter");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("failed");
        QTest::newRow("empty list") << QByteArray(R"({"domains":[]})") << 200 << QString() << false << QString() << QStringList{QStringLiteral("Local account")} << false;
        // The second entry has no name and is expected as "null". The choice goes by id, so the
        // stored "lab" is still picked.
        QTest::newRow("listed") << QByteArray(R"({"domains":[{"id":"corp","name":"Corp AD"},{"id":"lab"}]})") << 200 << QStringLiteral("lab") << true << QStringLiteral("lab")
                                << QStringList{QStringLiteral("Local account"), QStringLiteral("Corp AD"), QStringLiteral("null")} << false;
        // A successful reading without "old" drops it and falls back to the local account.
        QTest::newRow("stored domain gone") << QByteArray(R"({"domains":[{"id":"corp","name":"Corp"}]})") << 200 << QStringLiteral("old") << true << QString()
                                            << QStringList{QStringLiteral("Local account"), QStringLiteral("Corp")} << false;
        // A failed reading is no proof that the domain is gone: it stays selected and is listed
        // under its id, next to the local account.
        QTest::newRow("unreadable keeps stored") << QByteArray(R"({"detail":"x"})") << 500 << QStringLiteral("old") << true << QStringLiteral("old")
                                                 << QStringList{QStringLiteral("Local account"), QStringLiteral("old")} << true;
        // Status 200 is not enough: a string where the list should be counts as unreadable.
        QTest::newRow("malformed") << QByteArray(R"({"domains":"corp"})") << 200 << QString() << false << QString() << QStringList{QStringLiteral("Local account")} << true;
        QTest::newRow("no answer keeps stored") << QByteArray() << 0 << QStringLiteral("old") << true << QStringLiteral("old")
                                                << QStringList{QStringLiteral("Local account"), QStringLiteral("old")} << true;
    }
    void domains()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QString, stored);
        QFETCH(bool, choiceShown);
        QFETCH(QString, domainAfter);
        QFETCH(QStringList, items);
        QFETCH(bool, failed);
        // Status 0: no answer at all (the connection is dropped).
        m_box->on("GET", "/api/auth/domains",
                  {status == 0 ? FakeAnswer::faulty(FakeAnswer::Fault::drop) : FakeAnswer::json(status, answer)});
        startStore(m_box->baseUrl(), stored);
        LoginPage page(services());
        page.show();
        QVERIFY(test::run(m_box->waitForRequests(1)));
        // The request reaching the server does not mean the page has dealt with the answer; this
        // count also rises for a failed reading.
        QTRY_COMPARE_WITH_TIMEOUT(page.domainReadings(), 1, kWaitBoundMs);
        QCOMPARE(page.domainsFailed(), failed);
        QCOMPARE(page.domain(), domainAfter);
        auto *choice = page.findChild<QComboBox *>(QStringLiteral("domain"));
        // isVisibleTo asks whether the widget would show if the page did, so the check does not
        // hang on the window being mapped.
        QCOMPARE(choice->isVisibleTo(&page), choiceShown);
        QStringList labels;
        for (int i = 0; i < choice->count(); ++i) labels.append(choice->itemText(i));
        if (choiceShown) QCOMPARE(labels, items);
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("domains-unreadable"))->isVisibleTo(&page), failed);
    }

    void wrongPasswordKeepsTheFields()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(401, R"({"detail":"bad"})")});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(!m_box->requestsTo("/api/auth/domains").isEmpty(), kWaitBoundMs);
        // The name is trimmed on its way into the request, the password is not, since its spaces
        // may be meant. Both fields keep what was typed, so the user can correct it.
        field(page, "username")->setText(QStringLiteral("  sara "));
        field(page, "password")->setText(QStringLiteral(" pw "));
        QTest::keyClick(field(page, "password"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        // A 401 gets the page's own text; the server's "bad" is not shown.
        QCOMPARE(*page.error(), QStringLiteral("Invalid username or password"));
        QCOMPARE(errorText(page), QStringLiteral("Invalid username or password"));
        QCOMPARE(field(page, "username")->text(), QStringLiteral("  sara "));
        QCOMPARE(field(page, "password")->text(), QStringLiteral(" pw "));
        const auto body = QJsonDocument::fromJson(m_box->requestsTo("/api/auth/login").first().body).object();
        QCOMPARE(body["username"], QJsonValue(QStringLiteral("sara")));
        QCOMPARE(body["password"], QJsonValue(QStringLiteral(" pw ")));  // exactly as typed
        // No domain is chosen here, and the key is then left out rather than sent empty.
        QVERIFY(!body.contains(QStringLiteral("domain")));
        QVERIFY(!page.busy());
        QVERIFY(mainButton(page)->isEnabled());
    }

    void otherFailures_data()
    {
        QTest::addColumn<int>("how");  // 0: error status with detail, 1: no answer
        QTest::addColumn<QString>("shown");
        // Unlike a 401, this status passes the server's detail on to the user.
        QTest::newRow("error status") << 0 << QStringLiteral("Account locked");
        QTest::newRow("no answer") << 1 << QStringLiteral("Cannot reach the server. Check the URL and that it is running.");
    }
    void otherFailures()
    {
        QFETCH(int, how);
        QFETCH(QString, shown);
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        m_box->on("POST", "/api/auth/login", {how == 0 ? FakeAnswer::json(403, R"({"detail":"Account locked"})")
                                                       : FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        // With the domains read, the error awaited below can come only from the login.
        QTRY_COMPARE_WITH_TIMEOUT(page.domainReadings(), 1, kWaitBoundMs);
        // The fields are empty: the page sends the login anyway and leaves the verdict to the
        // server.
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        QCOMPARE(*page.error(), shown);
    }

    // An address that cannot be used is named as such, and nothing is sent.
    void malformedAddressSaysSo_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("no scheme or host") << QStringLiteral("not an address");
        QTest::newRow("no host") << QStringLiteral("http://");
        QTest::newRow("other scheme") << QStringLiteral("ftp://box.example.org");
        QTest::newRow("space in the host") << QStringLiteral("http://box example.org");
    }
    void malformedAddressSaysSo()
    {
        QFETCH(QString, address);
        startStore(QStringLiteral(""));
        LoginPage page(services());
        page.show();
        field(page, "server")->setText(address);
        // Enter in this field asks for the domains and the button signs in. Both must refuse the
        // address, and do so at once: the error is compared without waiting.
        QTest::keyClick(field(page, "server"), Qt::Key_Return);
        QCOMPARE(page.error(), std::optional<QString>(qv::tr(QStringLiteral("server_address_invalid"))));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QCOMPARE(page.error(), std::optional<QString>(qv::tr(QStringLiteral("server_address_invalid"))));
        QCOMPARE(errorText(page), qv::tr(QStringLiteral("server_address_invalid")));
        QTest::qWait(50);
        QVERIFY(m_box->requests().isEmpty());
        QVERIFY(!page.busy());
    }

    // An error goes once its cause is gone: a later reading of the domains either
    // works (the server answers again) or shows its own warning instead.
    void laterReadingClearsTheError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("warning");
        QTest::newRow("good refresh") << 200 << false;
        QTest::newRow("later warning") << 500 << true;
    }
    void laterReadingClearsTheError()
    {
        QFETCH(int, status);
        QFETCH(bool, warning);
        // Answers are given in turn: the first to the reading on opening, the second to the
        // refresh further down.
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})"),
                                               FakeAnswer::json(status, status == 200 ? R"({"domains":[]})" : R"({"detail":"x"})")});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QVERIFY(test::run(m_box->waitForRequests(1)));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), kWaitBoundMs);
        // Starts a new reading of the domains without a new login.
        QTest::keyClick(field(page, "server"), Qt::Key_Return);
        // Holds for both rows: the error of the failed login goes even when the new reading fails,
        // since the warning then speaks for it.
        QTRY_VERIFY_WITH_TIMEOUT(!page.error().has_value(), kWaitBoundMs);
        QVERIFY(!page.findChild<QLabel *>(QStringLiteral("error-box"))->isVisibleTo(&page));
        QTRY_COMPARE_WITH_TIMEOUT(page.domainsFailed(), warning, kWaitBoundMs);
    }

    // A reading of the domains that was under way when the sign-in was sent answers
    // for an older moment: the sign-in's own error stays when it comes in after it.
    void olderReadingKeepsTheSignInError()
    {
        // A streamed answer without a body, kept open, holds the reading half done until the test
        // pushes the rest.
        FakeAnswer held = FakeAnswer::json(200, QByteArray());
        held.streamed = true;
        held.keepOpen = true;
        m_box->on("GET", "/api/auth/domains", {held});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QVERIFY(test::run(m_box->waitForRequests(1)));
        // The stream must exist before it is used below, and the reading must be under way before
        // the login is sent.
        QTRY_COMPARE_WITH_TIMEOUT(m_box->openStreams().size(), 1, kWaitBoundMs);
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), kWaitBoundMs);
        m_box->openStreams().first()->push(R"({"domains":[{"id":"corp","name":"Corp"}]})");
        m_box->openStreams().first()->finish();
        // Shows that the late answer was taken in; without this the error could still be there
        // because nothing had arrived.
        QTRY_COMPARE_WITH_TIMEOUT(page.domains().size(), 1, kWaitBoundMs);
        QCOMPARE(page.error(), std::optional<QString>(qv::tr(QStringLiteral("server_unreachable"))));
        QVERIFY(page.findChild<QLabel *>(QStringLiteral("error-box"))->isVisibleTo(&page));
    }

    // A long error wraps onto more lines and the card grows for it: the fields keep
    // the height their text needs.
    void longErrorKeepsTheFieldsWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << QStringLiteral("en");
        QTest::newRow("arabic") << QStringLiteral("ar");
    }
    void longErrorKeepsTheFieldsWhole()
    {
        QFETCH(QString, language);
        // Chosen before the page is built, as the length of the text decides how it wraps.
        setCurrentLanguage(language);
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.resize(1240, 840);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), kWaitBoundMs);
        auto *box = page.findChild<QLabel *>(QStringLiteral("error-box"));
        // The page lays itself out again for the message: once that is done, the box
        // and the fields have at least the heights they ask for.
        const auto laidOut = [&] {
            for (const char *name : {"server", "username", "password"})
                if (field(page, name)->height() < field(page, name)->sizeHint().height()) return false;
            // A wrapping label's height follows from its width, so the need is asked for the width
            // it really has.
            return box->isVisibleTo(&page) && box->height() >= box->heightForWidth(box->width());
        };
        (void)QTest::qWaitFor(laidOut, kWaitBoundMs);  // the checks below say what is short
        QVERIFY(box->isVisibleTo(&page));
        QVERIFY2(box->height() >= box->heightForWidth(box->width()),
                 qPrintable(QStringLiteral("the error box is %1 px high for %2").arg(box->height()).arg(box->heightForWidth(box->width()))));
        for (const char *name : {"server", "username", "password"}) {
            QLineEdit *e = field(page, name);
            QVERIFY2(e->height() >= e->sizeHint().height(),
                     qPrintable(QStringLiteral("%1 is %2 px high for %3").arg(name).arg(e->height()).arg(e->sizeHint().height())));
        }
        setCurrentLanguage(QStringLiteral("en"));
    }

    void userNameStartsEmpty()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        m_prefs->setString(QStringLiteral("qv_username"), QStringLiteral("sara"));
        startStore(m_box->baseUrl());
        // The stored name did reach the session store, so the empty field below is the page's
        // choice and not a failed lookup.
        QCOMPARE(m_auth->username(), QStringLiteral("sara"));
        LoginPage page(services());
        QCOMPARE(field(page, "username")->text(), QString());
        QCOMPARE(field(page, "server")->text(), m_box->baseUrl());
    }

    // The fields stay where they are while the warning, the error and the domain
    // choice come and go under them.
    void cardDoesNotJump()
    {
        // The 500 brings up the warning first; the refresh then gets a list, which swaps the
        // warning for the domain choice.
        m_box->on("GET", "/api/auth/domains",
                  {FakeAnswer::json(500, R"({"detail":"down"})"), FakeAnswer::json(200, R"({"domains":[{"id":"corp","name":"Corp"}]})")});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(401, R"({"detail":"no"})")});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.resize(1240, 840);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QLineEdit *user = field(page, "username");
        auto *warning = page.findChild<QLabel *>(QStringLiteral("domains-unreadable"));
        auto *errorBox = page.findChild<QLabel *>(QStringLiteral("error-box"));
        auto *choice = page.findChild<QComboBox *>(QStringLiteral("domain"));
        const auto top = [&] { return user->mapTo(&page, QPoint(0, 0)).y(); };
        QTRY_VERIFY_WITH_TIMEOUT(warning->isVisibleTo(&page), kWaitBoundMs);
        // Lets pending layout work finish, or the starting position would be taken too early.
        QApplication::processEvents();
        const int before = top();
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(errorBox->isVisibleTo(&page), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), kWaitBoundMs);
        // At most a pixel of rounding, never the half-height shift of a centred card.
        QTRY_VERIFY2_WITH_TIMEOUT(qAbs(top() - before) <= 1, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(top())), kWaitBoundMs);
        // Reached through the warning's parent: the button must stay the first push button in that
        // container.
        warning->parentWidget()->findChild<QPushButton *>()->click();  // Refresh
        QTRY_VERIFY_WITH_TIMEOUT(choice->isVisibleTo(&page), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!warning->isVisibleTo(&page), kWaitBoundMs);
        QApplication::processEvents();
        QVERIFY2(qAbs(top() - before) <= 1, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(top())));
        // The card is still centred on its fields: it has not been pushed to the top.
        QVERIFY2(before > 100, qPrintable(QString::number(before)));
    }

    // In Arabic the address sits at the same edge as its label, still written left to right.
    void arabicAddressSitsAtTheReadingEdge_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << QStringLiteral("en");
        QTest::newRow("arabic") << QStringLiteral("ar");
    }
    void arabicAddressSitsAtTheReadingEdge()
    {
        QFETCH(QString, language);
        const bool rtl = language == QLatin1String("ar");
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        startStore(m_box->baseUrl());
        setCurrentLanguage(language);
        LoginPage page(services());
        // The direction is set on the page itself; the address field must still keep its own
        // left-to-right direction.
        page.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        page.resize(1000, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QLineEdit *server = field(page, "server");
        QCOMPARE(server->layoutDirection(), Qt::LeftToRight);
        // Moves the cursor without selecting. Its rectangle then gives the x position of the
        // text's end, and after home() that of its start.
        server->end(false);
        const int end = server->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        server->home(false);
        const int start = server->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        QVERIFY(start < end);  // still read left to right
        // The margin is 40 px: in Arabic a field 300 px wide needs the text to end beyond x = 260,
        // in English to start before x = 40.
        if (rtl)
            QVERIFY2(end > server->width() - 40, qPrintable(QStringLiteral("%1 of %2").arg(end).arg(server->width())));
        else
            QVERIFY2(start < 40, qPrintable(QStringLiteral("%1 of %2").arg(start).arg(server->width())));
        setCurrentLanguage(QStringLiteral("en"));
    }

    void enterWhileBusySendsOnce()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        // The login gets no answer, which keeps the page busy while the further key presses are
        // tried.
        m_box->on("POST", "/api/auth/login", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QTest::keyClick(field(page, "password"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page.busy(), kWaitBoundMs);
        QVERIFY(!mainButton(page)->isEnabled());
        QVERIFY(mainButton(page)->text().isEmpty());  // the spinner stands in for the text
        // Both Enter presses have to be swallowed by the busy page, since the password field
        // itself stays enabled.
        QTest::keyClick(field(page, "password"), Qt::Key_Return);
        QTest::keyClick(field(page, "username"), Qt::Key_Return);
        QTest::qWait(200);
        QCOMPARE(m_box->requestsTo("/api/auth/login").size(), 1);
        QVERIFY(field(page, "password")->isEnabled());
    }

    void secondStep()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        // One answer serves both logins of this test: the last one in a list is given again.
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"mfa_required":true,"mfa_token":"m1","username":"sara"})")});
        // The first code is turned down and the second accepted, whatever was typed.
        m_box->on("POST", "/api/auth/mfa/verify", {FakeAnswer::json(401, R"({"detail":"no"})"),
                                                   FakeAnswer::json(200, R"({"access_token":"tok","user_id":"u1"})")});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        field(page, "username")->setText(QStringLiteral("sara"));
        field(page, "password")->setText(QStringLiteral("pw"));
        // Planted to show that entering the step empties the field.
        field(page, "mfa-code")->setText(QStringLiteral("stale"));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.step(), LoginPage::Step::code, kWaitBoundMs);
        QCOMPARE(field(page, "mfa-code")->text(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(field(page, "mfa-code")->hasFocus(), kWaitBoundMs);
        QCOMPARE(mainButton(page)->text(), QStringLiteral("Continue"));
        // Back returns to the filled-in credentials.
        auto *back = page.findChildren<QPushButton *>(QStringLiteral("text-button")).last();
        QVERIFY(back->isVisibleTo(&page));
        QTest::mouseClick(back, Qt::LeftButton);
        QCOMPARE(page.step(), LoginPage::Step::credentials);
        QCOMPARE(field(page, "password")->text(), QStringLiteral("pw"));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.step(), LoginPage::Step::code, kWaitBoundMs);
        field(page, "mfa-code")->setText(QStringLiteral(" 111111 "));
        QTest::keyClick(field(page, "mfa-code"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page.error().has_value(), kWaitBoundMs);
        QCOMPARE(*page.error(), QStringLiteral("That code is not right"));
        QCOMPARE(page.step(), LoginPage::Step::code);
        QCOMPARE(QJsonDocument::fromJson(m_box->requestsTo("/api/auth/mfa/verify").first().body).object()["code"],
                 QJsonValue(QStringLiteral("111111")));
        // The refused code leaves the page on this step, so Enter sends again and meets the second
        // answer.
        QTest::keyClick(field(page, "mfa-code"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(m_auth->isAuthed(), kWaitBoundMs);
        // The verify answer carries no name, so it has to be kept from the first step.
        QCOMPARE(m_auth->username(), QStringLiteral("sara"));
    }

    void enrolNotice()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        // With enrol set, the page shows the address of the settings instead of asking for a code.
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"mfa_required":true,"enrol":true,"mfa_token":"m1"})")});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        // Spaces around a typed address are dropped, both for the login and in the address shown
        // below.
        field(page, "server")->setText(QStringLiteral("  ") + m_box->baseUrl() + QStringLiteral("  "));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.step(), LoginPage::Step::enrol, kWaitBoundMs);
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("enrol-address"))->text(), m_box->baseUrl() + QStringLiteral("/settings"));
        QCOMPARE(mainButton(page)->text(), QStringLiteral("Back"));
        QVERIFY(!page.findChildren<QPushButton *>(QStringLiteral("text-button")).last()->isVisibleTo(&page));
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QCOMPARE(page.step(), LoginPage::Step::credentials);
    }

    void expiredNoticeShowsOnce()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        test::run(m_secrets->write(QStringLiteral("qv_token"), QStringLiteral("tok")));
        startStore(m_box->baseUrl());
        m_auth->handleSessionExpired();  // no readable expiry: signed out at once
        QTRY_VERIFY_WITH_TIMEOUT(!m_auth->isAuthed(), kWaitBoundMs);
        QVERIFY(m_auth->sessionExpired());
        {
            // Building a page is what uses the notice up: this one takes it, and the one built
            // after it finds none.
            LoginPage page(services());
            QVERIFY(page.expiredNotice());
            QCOMPARE(page.findChild<QLabel *>(QStringLiteral("expired-notice"))->text(),
                     QStringLiteral("You've been signed out — please sign in again."));
        }
        LoginPage again(services());
        QVERIFY(!again.expiredNotice());
    }

    // The page stands on the client's style alone: no view on it takes a style
    // sheet, in any of its steps, so the toolkit's style-sheet machinery is never
    // started before sign-in.
    void noStyleSheetOnThePage()
    {
        // One listed domain is needed to make the choice visible, so that its popup can be opened
        // and checked too.
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[{"id":"corp","name":"Corp"}]})")});
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"mfa_required":true,"mfa_token":"m1"})")});
        startStore(m_box->baseUrl());
        LoginPage page(services());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QComboBox *>(QStringLiteral("domain"))->isVisibleTo(&page), kWaitBoundMs);
        page.findChild<QComboBox *>(QStringLiteral("domain"))->showPopup();
        QTest::mouseClick(mainButton(page), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.step(), LoginPage::Step::code, kWaitBoundMs);
        QList<QWidget *> views = page.findChildren<QWidget *>();
        // findChildren does not include the page itself, and the popup is a window of its own, so
        // both are added.
        views.append(&page);
        views.append(page.findChild<QComboBox *>(QStringLiteral("domain"))->view()->window());
        for (QWidget *w : views) {
            QVERIFY2(w->styleSheet().isEmpty(), w->metaObject()->className());
            // QStyleSheetStyle is the private class Qt wraps around a widget's style once a sheet
            // applies, so it is tested for by name.
            QVERIFY2(!w->style()->inherits("QStyleSheetStyle"), w->metaObject()->className());
        }
        // A sheet on the application would reach the widgets without showing in their own
        // styleSheet().
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    // The password shows as small bullets, one per character typed.
    void passwordShowsAsBullets()
    {
        startStore(QStringLiteral(""));
        LoginPage page(services());
        page.show();
        // Typed key by key, with a space among the four characters: each one, the space included,
        // must give one bullet.
        QTest::keyClicks(field(page, "password"), QStringLiteral("pw 1"));
        QCOMPARE(field(page, "password")->text(), QStringLiteral("pw 1"));
        QCOMPARE(field(page, "password")->displayText(), QString(4, QChar(0x2022)));
    }

    void arabicTexts()
    {
        m_box->on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        startStore(m_box->baseUrl());
        setCurrentLanguage(QStringLiteral("ar"));
        LoginPage page(services());
        QCOMPARE(mainButton(page)->text(), trIn(QStringLiteral("ar"), QStringLiteral("login")));
        // Rules out that both sides of the check above fell back to English.
        QVERIFY(mainButton(page)->text() != QStringLiteral("Log in"));
        setCurrentLanguage(QStringLiteral("en"));
    }
};

QTEST_MAIN(TstLoginPage)
#include "tst_login_page.moc"
