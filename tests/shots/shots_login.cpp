// Screenshots of the login page in the client's window: each step, a field with
// the focus and with a selection, typed password characters, the main button
// hovered and busy, the domain choice and its list, the warning and the error
// boxes, the second step's code field and its Back button hovered, the enrol
// notice and the signed-out notice; in both themes and in Arabic. Written only
// when QV_SHOT_DIR names a folder.

#include "core/api_client.h"
#include "core/appliance_session.h"
#include "i18n/tr.h"
#include "state/app_context.h"
#include "state/auth_store.h"
#include "state/credential_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "ui/shell/login_page.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/client_style.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using test::FakeAnswer;

namespace {

// The window's pending layouts and paints, without the timers (the busy spinner
// turns only on its timer, so a busy picture is the same every time).
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents();
    }
}

QPushButton *mainButton(QWidget *page)
{
    for (auto *b : page->findChildren<QPushButton *>())
        if (b->objectName() == QLatin1String("sign-in") || b->objectName() == QLatin1String("enrol-back")) return b;
    return nullptr;
}

QLineEdit *field(QWidget *page, const char *name) { return page->findChild<QLineEdit *>(QString::fromLatin1(name)); }

}  // namespace

class TstLoginShots : public QObject {
    Q_OBJECT

    QString m_dir;
    QString m_suffix;

    // Runs `shoot` in each language and theme, each time with stores and a stand-in
    // appliance of its own that the client is pointed at, then puts the look back.
    template <typename Shoot>
    void inEachLook(Shoot shoot)
    {
        const auto restore = qScopeGuard([] {
            setCurrentLanguage(QStringLiteral("en"));
            qApp->setLayoutDirection(Qt::LeftToRight);
            AppTheme::instance().apply(buildLightTheme(), false);
            setPreferences(nullptr);
            setCredentials(nullptr);
        });
        useClientStyle();
        QApplication::setFont(applicationFont());
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                m_suffix = lang + (dark ? QStringLiteral("_dark") : QStringLiteral("_light"));
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);

                MemoryPreferenceStore prefs;
                MemoryCredentialStore secrets;
                setPreferences(&prefs);
                setCredentials(&secrets);
                test::FakeAppliance box;
                QVERIFY(box.start(8766));
                prefs.setString(QStringLiteral("qv_backend"), box.baseUrl());
                shoot(box, secrets);
                if (QTest::currentTestFailed()) return;
            }
        }
    }

    // The page alone in the client's window, shown with the pointer away from it so
    // that nothing shows hovered by chance.
    static LoginPage *shownPage(MainWindow &window, const AppContext &services)
    {
        QCursor::setPos(0, 0);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *page = new LoginPage(services, &window);
        layout->addWidget(page);
        window.resize(1240, 840);
        window.show();
        return QTest::qWaitForWindowExposed(&window) ? page : nullptr;
    }

    bool save(QWidget *window, const QString &name)
    {
        settle();
        return window->grab().save(m_dir + QStringLiteral("/login_") + name + QLatin1Char('_') + m_suffix +
                                   QStringLiteral(".png"));
    }

private Q_SLOTS:
    void shots()
    {
        m_dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (m_dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        inEachLook([this](test::FakeAppliance &box, MemoryCredentialStore &) {
            // The first reading fails (the warning), the next lists two domains.
            box.on("GET", "/api/auth/domains",
                   {FakeAnswer::json(500, R"({"detail":"down"})"),
                    FakeAnswer::json(200, R"({"domains":[{"id":"corp","name":"Corp AD"},{"id":"lab","name":"Lab"}]})")});
            box.on("POST", "/api/auth/login", {FakeAnswer::json(401, R"({"detail":"no"})")});
            AuthStore auth;
            test::run(auth.init());
            AppContext services;
            services.auth = &auth;
            services.api = &api();
            services.session = &applianceSession();

            MainWindow window;
            LoginPage *page = shownPage(window, services);
            QVERIFY(page);
            QTRY_VERIFY(page->domainsFailed());
            QTRY_VERIFY(field(page, "username")->hasFocus());
            QVERIFY(save(&window, QStringLiteral("warning")));

            // The wrong password: the error box under the fields.
            field(page, "username")->setText(QStringLiteral("sara"));
            QTest::keyClicks(field(page, "password"), QStringLiteral("secret"));
            QTest::mouseClick(mainButton(page), Qt::LeftButton);
            QTRY_VERIFY(page->error().has_value());
            QTRY_VERIFY(!page->busy());
            QVERIFY(save(&window, QStringLiteral("error")));

            // Hover over the main button, then over Refresh.
            QTest::mouseMove(mainButton(page));
            QTRY_VERIFY(mainButton(page)->underMouse());
            QVERIFY(save(&window, QStringLiteral("main_hover")));
            QPushButton *refresh = page->findChild<QLabel *>(QStringLiteral("domains-unreadable"))
                                       ->parentWidget()
                                       ->findChild<QPushButton *>();
            QTest::mouseMove(refresh);
            QTRY_VERIFY(refresh->underMouse());
            QVERIFY(save(&window, QStringLiteral("refresh_hover")));

            // The address selected in its field, which has the focus.
            field(page, "server")->setFocus();
            field(page, "server")->selectAll();
            QVERIFY(save(&window, QStringLiteral("selection")));

            // Refresh reads the domains: the choice shows, with its list open.
            refresh->click();
            auto *choice = page->findChild<QComboBox *>(QStringLiteral("domain"));
            QTRY_VERIFY(choice->isVisibleTo(page));
            settle();
            QTest::mouseMove(choice);
            QTRY_VERIFY(choice->underMouse());
            QVERIFY(save(&window, QStringLiteral("domains")));
            choice->showPopup();
            QTRY_VERIFY(choice->view()->isVisible());
            QVERIFY(save(choice->view()->window(), QStringLiteral("domain_list")));
            choice->hidePopup();
            QTRY_VERIFY(!choice->view()->isVisible());

            // Busy: the button disabled with its spinner.
            box.clearRoutes();
            box.on("POST", "/api/auth/login", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
            QTest::mouseMove(field(page, "password"));
            QTest::mouseClick(mainButton(page), Qt::LeftButton);
            QVERIFY(page->busy());
            QVERIFY(save(&window, QStringLiteral("busy")));
        });
    }

    // The second step and the enrol notice, and the signed-out notice.
    void steps()
    {
        m_dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (m_dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        inEachLook([this](test::FakeAppliance &box, MemoryCredentialStore &secrets) {
            box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
            box.on("POST", "/api/auth/login",
                   {FakeAnswer::json(200, R"({"mfa_required":true,"mfa_token":"m1","username":"sara"})")});
            test::run(secrets.write(QStringLiteral("qv_token"), QStringLiteral("tok")));
            AuthStore auth;
            test::run(auth.init());
            auth.handleSessionExpired();
            QTRY_VERIFY(!auth.isAuthed());
            AppContext services;
            services.auth = &auth;
            services.api = &api();
            services.session = &applianceSession();

            MainWindow window;
            LoginPage *page = shownPage(window, services);
            QVERIFY(page);
            QTRY_VERIFY(!box.requestsTo("/api/auth/domains").isEmpty());
            QTRY_VERIFY(field(page, "username")->hasFocus());
            QTest::qWait(50);
            QVERIFY(save(&window, QStringLiteral("expired")));

            QTest::mouseClick(mainButton(page), Qt::LeftButton);
            QTRY_COMPARE(page->step(), LoginPage::Step::code);
            QTRY_VERIFY(field(page, "mfa-code")->hasFocus());
            QTest::mouseMove(&window, QPoint(5, 200));
            QTRY_VERIFY(!mainButton(page)->underMouse());
            QVERIFY(save(&window, QStringLiteral("code")));
            QPushButton *back = page->findChildren<QPushButton *>(QStringLiteral("text-button")).last();
            QTest::mouseMove(back);
            QTRY_VERIFY(back->underMouse());
            QVERIFY(save(&window, QStringLiteral("back_hover")));
            back->click();
            box.clearRoutes();
            box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
            box.on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"mfa_required":true,"enrol":true,"mfa_token":"m1"})")});
            QTRY_COMPARE(page->step(), LoginPage::Step::credentials);
            QTest::mouseMove(field(page, "password"));
            QTest::mouseClick(mainButton(page), Qt::LeftButton);
            QTRY_COMPARE(page->step(), LoginPage::Step::enrol);
            QVERIFY(save(&window, QStringLiteral("enrol")));
            QTest::mouseMove(mainButton(page));
            QTRY_VERIFY(mainButton(page)->underMouse());
            QVERIFY(save(&window, QStringLiteral("enrol_hover")));
        });
    }
};

QTEST_MAIN(TstLoginShots)
#include "shots_login.moc"
