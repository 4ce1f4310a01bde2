/*
 * Drives the users page against a fake appliance and checks what the page shows, what it sends and
 * what the appliance holds afterwards. Each test gets a new fixture and fake account store, fills
 * the store, then builds the page, which starts reading the list at once. After waiting for that
 * reading, the tests trigger menu entries by their position or fill in dialogs, and follow the
 * result through the page's notices. Requests recorded by the box prove what was sent, or that
 * nothing was. Since answers arrive through the event loop, results are polled, while short fixed
 * waits come before checks that something did not happen.
 */
#include "shell_fixture.h"
#include "support/fake_plans.h"
#include "support/wait_bound.h"
#include "ui/shell/form_dialog.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/users_page.h"

#include <QComboBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

QJsonObject user(const QString &id, const QString &name, const QString &role, bool locked = false)
{
    return QJsonObject{{"id", id}, {"username", name}, {"email", name + "@box.lan"}, {"role", role}, {"locked", locked}};
}

// Keeps the menu's order, which other tests rely on when they pick actions by index. A separator
// would show up as an empty text and fail the comparison.
QStringList menuTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions()) out.append(a->text());
    return out;
}

}  // namespace

class TstUsersPage : public QObject {
    Q_OBJECT
    std::unique_ptr<test::ShellFixture> m_fx;
    // Built on the box inside m_fx, so it has to go before the fixture does.
    std::unique_ptr<test::FakePlans> m_plans;

    // Returns while the first reading of the list is still under way. Callers must set up accounts
    // and refusals beforehand and wait for loaded(), or for loading() to end, before they touch
    // rows. The page is shown because later checks ask whether its children are visible.
    std::unique_ptr<UsersPage> makePage()
    {
        auto page = std::make_unique<UsersPage>(m_fx->context(), [] {}, m_fx->dialogs);
        page->resize(900, 700);
        page->show();
        return page;
    }
    static QString nameIn(QWidget *row, const char *child)
    {
        auto *l = row->findChild<QLabel *>(QString::fromLatin1(child));
        return l ? l->text() : QStringLiteral("<none>");
    }

private Q_SLOTS:
    void init()
    {
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start(QStringLiteral("root"), QStringLiteral("super_admin")));
        m_plans = std::make_unique<test::FakePlans>(m_fx->box);
    }
    void cleanup()
    {
        // The fake plans go first because they were built on the fixture's box.
        m_plans.reset();
        m_fx.reset();
    }

    void listAndCount_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("count");
        QTest::newRow("none") << 0 << "0 users";
        QTest::newRow("one") << 1 << "1 user";
        QTest::newRow("three") << 3 << "3 users";
    }
    void listAndCount()
    {
        QFETCH(int, n);
        QFETCH(QString, count);
        // The first n accounts are served: none for 0, only sara for 1, all for 3. The second has
        // no name and is locked, so the longest case also covers a nameless row.
        const QList<QJsonObject> all{user("1", "sara", "super_admin"), user("2", "", "auditor", true), user("3", "omar", "user")};
        m_plans->users = all.mid(0, n);
        auto page = makePage();
        // Holds only because the event loop has not yet had the chance to deliver the answer.
        QVERIFY(page->loading());
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), kWaitBoundMs);
        QCOMPARE(page->countText(), count);
        QCOMPARE(page->users().size(), n);
        // The checks below need the row of account 2, which is there only from two accounts on.
        if (n < 2) return;
        QCOMPARE(nameIn(page->rowFor("1"), "user-role"), QStringLiteral("Super admin"));
        QCOMPARE(nameIn(page->rowFor("1"), "user-locked"), QStringLiteral("<none>"));
        QCOMPARE(nameIn(page->rowFor("2"), "user-locked"), QStringLiteral("locked"));
        // The menu button's dots stand one above the other.
        {
            auto *button = page->rowFor("1")->findChild<GlyphButton *>(QStringLiteral("user-menu"));
            const QImage image = button->grab().toImage();
            // The corner pixel serves as the background colour, so the glyph must not reach it.
            const QColor ground = image.pixelColor(0, 0);
            // Sums the differences of all four channels, so faint smoothed edges don't count as
            // ink. A pixel that differs by 30 in red, green and blue gives 90 and is left out; 31
            // in each gives 93 and counts.
            const auto far = [&ground](const QColor &c) {
                return qAbs(c.red() - ground.red()) + qAbs(c.green() - ground.green()) + qAbs(c.blue() - ground.blue()) +
                           qAbs(c.alpha() - ground.alpha()) > 90;
            };
            // Starts as a null rectangle, which a union ignores, so the first ink pixel sets the
            // box and later ones stretch it to the bounds of all ink.
            QRect ink;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (far(image.pixelColor(x, y))) ink |= QRect(x, y, 1, 1);
            QVERIFY(!ink.isEmpty());
            // Dots in a column give a box such as 3 x 13, and 13 > 6 passes; the same dots side by
            // side give 13 x 3, and 3 > 26 fails.
            QVERIFY2(ink.height() > 2 * ink.width(), qPrintable(QStringLiteral("%1 x %2").arg(ink.width()).arg(ink.height())));
        }
        // The menu offers what fits the account's role and lock state.
        QMenu *m = page->openMenu("1");
        // The order matters beyond this test: 0 changes the role, 1 the lock, 2 resets the
        // password and 3 deletes, and the other tests trigger entries by these indexes.
        QCOMPARE(menuTexts(m), (QStringList{"Make user", "Lock", "Reset password", "Delete"}));
        m->close();
        m = page->openMenu("2");
        QCOMPARE(menuTexts(m), (QStringList{"Make admin", "Unlock", "Reset password", "Delete"}));
        m->close();
    }

    void loadFailures_data()
    {
        // Both statuses carry the same message and expect the same text, so what is shown comes
        // from the answer's message and not from its code.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("403 not an administrator") << 403 << "Administrators only";
        QTest::newRow("500") << 500 << "Administrators only";
    }
    void loadFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, shown);
        // Must come before makePage(), which starts the reading that is to be refused.
        m_plans->refuse("GET", "/api/admin/users", status, QStringLiteral("Administrators only"));
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QCOMPARE(page->loadError(), std::optional<QString>(shown));
        // A failed reading leaves the count blank; "0 users" would claim that the list is known to
        // be empty.
        QVERIFY(page->countText().isEmpty());
        QVERIFY(page->findChild<QLabel *>(QStringLiteral("users-error"))->isVisible());
        QVERIFY(page->addButton()->isEnabled());
    }

    void unreadableListIsAnError()
    {
        // Drops the routes of the fake plans so that the answer written by hand below is the one
        // served.
        m_fx->box.clearRoutes();
        // The status is 200 but the username is a number, so the failure has to come from reading
        // the body.
        m_fx->box.on("GET", "/api/admin/users", {test::FakeAnswer::json(200, R"({"users":[{"id":"1","username":7}]})")});
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QVERIFY(page->loadError().has_value());
        QVERIFY(!page->loaded());
    }

    void lockUnlockAndRole()
    {
        m_plans->users = {user("1", "sara", "super_admin"), user("2", "lina", "auditor", true)};
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), kWaitBoundMs);
        // Account 2 starts locked, so entry 1 is "Unlock" and has to send locked as false.
        page->openMenu("2")->actions()[1]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices(), QStringList{"User unlocked"}, kWaitBoundMs);
        QCOMPARE(QJsonDocument::fromJson(m_fx->box.requestsTo("/api/admin/users/2/lock").last().body).object(),
                 (QJsonObject{{"locked", false}}));
        QTRY_VERIFY_WITH_TIMEOUT(!page->users()[1].locked, kWaitBoundMs);
        QCOMPARE(nameIn(page->rowFor("2"), "user-locked"), QStringLiteral("<none>"));
        // For a super_admin entry 0 is "Make user", hence the role "user" expected in the store
        // below.
        page->openMenu("1")->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices().size(), 2, kWaitBoundMs);
        QCOMPARE(page->notices().last(), QStringLiteral("Role updated"));
        QCOMPARE(m_plans->users[0].value("role").toString(), QStringLiteral("user"));
        // The reading of the list after the change (started after its notice) is over.
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        // A refusal shows its message; the list is not read again.
        m_plans->refuse("PATCH", "/api/admin/users/2/role", 409, QStringLiteral("Last administrator"), 1);
        // The reload after the role change may still be on its way: count once it arrived.
        QTRY_VERIFY_WITH_TIMEOUT(m_plans->users[0].value("role").toString() == QStringLiteral("user") &&
                    page->users()[0].role == QStringLiteral("user"), kWaitBoundMs);
        // Lets a reading still under way reach the box before the count is taken; one arriving
        // later would look like a reload after the refusal.
        QTest::qWait(50);
        const int reads = m_fx->box.requestsTo("/api/admin/users").size();
        page->openMenu("2")->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices().size(), 3, kWaitBoundMs);
        QCOMPARE(page->notices().last(), QStringLiteral("Last administrator"));
        QTest::qWait(20);
        QCOMPARE(m_fx->box.requestsTo("/api/admin/users").size(), reads);
    }

    void createKeepsTheDialogOnRefusal()
    {
        // The name sara is already taken here, so the first save below is refused.
        m_plans->users = {user("1", "sara", "admin")};
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), kWaitBoundMs);
        page->openAddUser();
        auto *dialog = page->findChild<FormDialog *>(QStringLiteral("add-user-dialog"));
        QVERIFY(dialog);
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("new-password"));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        dialog->findChild<QLineEdit *>(QStringLiteral("new-username"))->setText(QStringLiteral("  sara "));
        dialog->findChild<QLineEdit *>(QStringLiteral("new-email"))->setText(QStringLiteral(" s@x.org "));
        password->setText(QStringLiteral(" pw "));
        dialog->findChild<QComboBox *>(QStringLiteral("new-role"))->setCurrentIndex(1);
        dialog->save();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->errorText(), QStringLiteral("Username already taken"), kWaitBoundMs);
        QVERIFY(dialog->isVisible());
        QCOMPARE(password->text(), QStringLiteral(" pw "));
        QCOMPARE(page->users().size(), 1);
        // The last request to this address must be the creation itself. A reload of the list after
        // the refusal would take its place and fail the comparison.
        QCOMPARE(QJsonDocument::fromJson(m_fx->box.requestsTo("/api/admin/users").last().body).object(),
                 (QJsonObject{{"username", "sara"}, {"email", "s@x.org"}, {"password", " pw "}, {"role", "admin"}}));
        dialog->findChild<QLineEdit *>(QStringLiteral("new-username"))->setText(QStringLiteral("nadia"));
        // The dialog may be deleted once it closes; the guarded pointer then turns null, so the
        // wait below never touches a dead object.
        QPointer<FormDialog> alive(dialog);
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(page->users().size(), 2, kWaitBoundMs);
        QCOMPARE(page->notices().last(), QStringLiteral("User created"));
        QCOMPARE(m_plans->passwords.value(page->users()[1].id), QStringLiteral(" pw "));
    }

    void resetPasswordIsNotEchoed()
    {
        m_plans->users = {user("7", "omar", "user")};
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), kWaitBoundMs);
        page->openMenu("7")->actions()[2]->trigger();
        auto *dialog = page->findChild<FormDialog *>(QStringLiteral("reset-password-dialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Reset password — omar"));
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("reset-password"));
        QVERIFY(field->text().isEmpty());
        field->setText(QStringLiteral("s3cret-pass"));
        // The box leaves this request without an answer, which keeps the save pending long enough
        // to check the saving state and to cancel in the middle of it.
        m_plans->silence("POST", "/api/admin/users/7/password");
        dialog->save();
        QVERIFY(dialog->saving());
        QVERIFY(!dialog->confirmButton()->isEnabled());
        // Cancel during the save closes at once; the late answer changes nothing.
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // Also lifts the silence, so the second save to the same address is answered.
        m_plans->clearRefusals();
        page->openMenu("7")->actions()[2]->trigger();
        dialog = nullptr;
        // The cancelled dialog may still be a child of the page under the same object name, so the
        // new one is told apart by being visible.
        for (FormDialog *d : page->findChildren<FormDialog *>())
            if (d->isVisible()) dialog = d;
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>(QStringLiteral("reset-password"))->setText(QStringLiteral("s3cret-pass"));
        dialog->save();
        QTRY_VERIFY2_WITH_TIMEOUT(page->notices().contains(QStringLiteral("Password reset")), qPrintable(page->notices().join("|")), kWaitBoundMs);
        QCOMPARE(page->notices().last(), QStringLiteral("Password reset"));
        QCOMPARE(m_plans->passwords.value("7"), QStringLiteral("s3cret-pass"));
        for (const QString &n : page->notices()) QVERIFY(!n.contains(QStringLiteral("s3cret")));
    }

    void deleteAfterConfirmation()
    {
        m_plans->users = {user("1", "sara", "admin"), user("2", "omar", "user")};
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), kWaitBoundMs);
        // The scripted answers are used up one per question; false declines this first one.
        m_fx->dialogs->confirms = {false};
        page->openMenu("2")->actions()[3]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->dialogs->asked.size(), 1, kWaitBoundMs);
        QCOMPARE(m_fx->dialogs->asked[0].title, QStringLiteral("Delete omar?"));
        // Gives a delete sent in spite of the refusal time to reach the box.
        QTest::qWait(20);
        QVERIFY(m_fx->box.requestsTo("/api/admin/users/2").isEmpty());
        // A failed delete keeps the row and says why.
        m_plans->refuse("DELETE", "/api/admin/users/2", 500, QStringLiteral("disk error"), 1);
        // One yes for each of the two attempts below: the first meets the single refusal, the
        // second goes through.
        m_fx->dialogs->confirms = {true, true};
        page->openMenu("2")->actions()[3]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices(), QStringList{"disk error"}, kWaitBoundMs);
        QVERIFY(page->rowFor("2"));
        // Removed from the list only once the appliance confirmed it.
        page->openMenu("2")->actions()[3]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices(), (QStringList{"disk error", "User deleted"}), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(page->users().size(), 1, kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page->rowFor("2"), kWaitBoundMs);
    }
};

QTEST_MAIN(TstUsersPage)
#include "tst_users_page.moc"
