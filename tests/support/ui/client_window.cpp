#include "support/ui/client_window.h"

#include "app/client_assembly.h"
#include "app/quorvane_app.h"
#include "core/api_client.h"
#include "i18n/tr.h"
#include "state/chat_store.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_page.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoroTask>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

namespace qv::test {

namespace {

QString plain(QString text) { return text.remove(QLatin1Char('&')); }

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

const QByteArray kToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIn0.window-test";

}  // namespace

ClientWindow::ClientWindow()
{
    m_oldHome = qgetenv("HOME");
    const QString home = m_home.path();
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qunsetenv("APPDATA");
    qunsetenv("LOCALAPPDATA");
    QDir(home).mkpath(QStringLiteral("workspace"));
    QDir(home).mkpath(QStringLiteral("history"));
    setPreferences(&m_prefs);
    setCredentials(&m_secrets);
    m_history = std::make_unique<HistoryFolder>(historyFolder());
    setHistoryStorage(m_history.get());
    setCurrentLanguage(QStringLiteral("en"));
    installRoutes();
    if (m_box.start()) m_prefs.setString(QStringLiteral("qv_backend"), m_box.baseUrl());
}

ClientWindow::~ClientWindow()
{
    stop();
    setHistoryStorage(nullptr);
    setPreferences(nullptr);
    setCredentials(nullptr);
    setCurrentLanguage(QStringLiteral("en"));
    qputenv("HOME", m_oldHome);
}

QString ClientWindow::workspace() const { return m_home.filePath(QStringLiteral("workspace")); }

QString ClientWindow::historyFolder() const { return m_home.filePath(QStringLiteral("history")); }

void ClientWindow::installRoutes()
{
    const QJsonObject account{{QStringLiteral("access_token"), QString::fromLatin1(kToken)},
                              {QStringLiteral("token_type"), QStringLiteral("bearer")},
                              {QStringLiteral("user_id"), QStringLiteral("demo-1")},
                              {QStringLiteral("username"), kUser},
                              {QStringLiteral("role"), QStringLiteral("admin")},
                              {QStringLiteral("email"), QStringLiteral("demo@example.invalid")},
                              {QStringLiteral("expires_in"), 8 * 3600}};
    m_box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"ok","version":"window-test"})")});
    m_box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
    m_box.on("POST", "/api/auth/login", [account](const FakeRequest &r) {
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        if (body.value(QStringLiteral("username")).toString() != kUser
            || body.value(QStringLiteral("password")).toString() != kPassword)
            return FakeAnswer::json(401, R"({"detail":"Invalid username or password"})");
        return FakeAnswer::json(200, compact(account));
    });
    m_box.on("POST", "/api/auth/refresh", {FakeAnswer::json(200, compact(account))});
    m_box.on("GET", "/api/auth/me",
             {FakeAnswer::json(200, R"({"user_id":"demo-1","username":"demo","role":"admin"})")});
    m_box.on("GET", "/api/governance/my-features",
             {FakeAnswer::json(200, R"({"enabled_features":["multimodal.voice_input"],"endpoint_sensor":false,)"
                                    R"("server_transcript":0,"sovereignty_mode":"standard","web_enabled":false,"audit":false})")});
    std::shared_ptr<QByteArray> models = m_models;
    m_box.on("GET", "/models", [models](const FakeRequest &) { return FakeAnswer::json(200, *models); });
    std::shared_ptr<QByteArray> runs = m_runs;
    m_box.on("GET", "/agent/runs", [runs](const FakeRequest &) { return FakeAnswer::json(200, *runs); });
    m_box.on("GET", "/api/mentor/status", {FakeAnswer::json(200, R"({"ready":false})")});
    m_box.on("GET", "/api/resources/mine", {FakeAnswer::json(200, R"({"resources":[]})")});
    m_box.on("POST", "/agent/turns/ack", {FakeAnswer::json(200, R"({"ok":true})")});
    // An uploaded document is kept under its own name.
    std::shared_ptr<std::optional<FakeAnswer>> upload = m_upload;
    m_box.on("POST", "/api/uploads", [upload](const FakeRequest &r) {
        if (*upload) return **upload;
        QByteArray name = "upload";
        const QByteArray body = r.body;
        const int at = body.indexOf("filename=\"");
        if (at >= 0) name = body.mid(at + 10, body.indexOf('"', at + 10) - at - 10);
        return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(name)},
                                                         {QStringLiteral("session_id"), QStringLiteral("upload-session")},
                                                         {QStringLiteral("size"), 1}}));
    });
}

bool ClientWindow::start()
{
    if (m_window) return true;
    m_error.clear();
    if (!m_box.isListening()) {
        m_error = QStringLiteral("the fake appliance does not listen");
        return false;
    }
    m_storeParent = std::make_unique<QObject>();
    m_window = new MainWindow;
    m_window->resize(1280, 820);
    m_assembled = false;
    ClientOptions options;
    options.fitToScreen = false;
    bool *assembled = &m_assembled;
    AppContext *stores = &m_stores;
    QCoro::connect(assembleClient(qApp, m_storeParent.get(), m_window, options), m_window.data(),
                   [assembled, stores](AppContext made) {
                       *stores = made;
                       *assembled = true;
                   });
    const bool up = QTest::qWaitFor([&] { return m_assembled && root() && root()->home() && root()->home()->isVisible(); },
                                    kWaitBoundMs);
    if (!up) m_error = QStringLiteral("the client did not come up");
    return up;
}

void ClientWindow::stop()
{
    if (!m_window && !m_storeParent) return;
    // As at the program's exit: pending history first, then the window, then the stores.
    if (m_assembled && m_stores.chats) m_stores.chats->flushNow();
    delete m_window.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_storeParent.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_stores = AppContext{};
    m_assembled = false;
    setOnSessionExpired({});
    setOnRenewToken({});
    setBearerToken(std::nullopt);
    setCurrentLanguage(QStringLiteral("en"));
}

bool ClientWindow::restart()
{
    stop();
    return start();
}

QuorvaneApp *ClientWindow::root() const
{
    return m_window ? m_window->findChild<QuorvaneApp *>(QStringLiteral("quorvane-app")) : nullptr;
}

AppShell *ClientWindow::shell() const { return root() ? qobject_cast<AppShell *>(root()->home()) : nullptr; }

ChatPage *ClientWindow::chatPage() const { return shell() ? shell()->chatPage() : nullptr; }

bool ClientWindow::signIn(const QString &user, const QString &password)
{
    auto *name = find<QLineEdit>(QStringLiteral("username"));
    auto *secret = find<QLineEdit>(QStringLiteral("password"));
    QWidget *go = find(QStringLiteral("sign-in"));
    if (!name || !secret || !go) {
        m_error = QStringLiteral("the login page is not on screen");
        return false;
    }
    name->clear();
    type(name, user);
    secret->clear();
    type(secret, password);
    click(go);
    const bool in = QTest::qWaitFor([&] { return chatPage() && chatPage()->isVisible(); }, kWaitBoundMs);
    if (!in) m_error = QStringLiteral("the chat page did not come after signing in");
    return in;
}

bool ClientWindow::send(const QString &text)
{
    QWidget *input = find(QStringLiteral("composer-input"));
    if (!input) return false;
    type(input, text);
    key(input, Qt::Key_Return);
    return true;
}

QList<QWidget *> ClientWindow::visibleTops() const
{
    QList<QWidget *> tops;
    if (m_window && m_window->isVisible()) tops.append(m_window);
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != m_window && w->isVisible()) tops.append(w);
    return tops;
}

QAbstractButton *ClientWindow::button(const QString &text, QWidget *within) const
{
    const QList<QWidget *> tops = within ? QList<QWidget *>{within} : visibleTops();
    for (QWidget *top : tops)
        for (QAbstractButton *b : top->findChildren<QAbstractButton *>())
            if (b->isVisible() && (plain(b->text()) == text || b->accessibleName() == text || b->toolTip() == text))
                return b;
    return nullptr;
}

QWidget *ClientWindow::withText(const QString &text, QWidget *within) const
{
    const QList<QWidget *> tops = within ? QList<QWidget *>{within} : visibleTops();
    for (QWidget *top : tops)
        for (QWidget *w : top->findChildren<QWidget *>()) {
            if (!w->isVisible()) continue;
            if (auto *l = qobject_cast<QLabel *>(w); l && l->text() == text) return w;
            if (auto *b = qobject_cast<QAbstractButton *>(w); b && plain(b->text()) == text) return w;
        }
    return nullptr;
}

QStringList ClientWindow::shownTexts(QWidget *within) const
{
    QStringList texts;
    const QList<QWidget *> tops = within ? QList<QWidget *>{within} : visibleTops();
    for (QWidget *top : tops)
        for (QWidget *w : top->findChildren<QWidget *>()) {
            if (!w->isVisible()) continue;
            if (auto *l = qobject_cast<QLabel *>(w)) texts << l->text();
            if (auto *b = qobject_cast<QAbstractButton *>(w)) texts << plain(b->text());
            texts << w->toolTip() << w->accessibleName();
        }
    texts.removeAll(QString());
    return texts;
}

bool ClientWindow::click(QWidget *w)
{
    if (!w) return false;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    return true;
}

bool ClientWindow::click(QWidget *w, QPoint at)
{
    if (!w) return false;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
    return true;
}

bool ClientWindow::click(const QString &buttonText, QWidget *within) { return click(button(buttonText, within)); }

bool ClientWindow::chooseMenuItem(const QString &actionName)
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        auto *menu = qobject_cast<QMenu *>(top);
        if (!menu || !menu->isVisible()) continue;
        for (QAction *action : menu->actions()) {
            if (action->objectName() != actionName || !action->isEnabled()) continue;
            const QPoint at = menu->actionGeometry(action).center();
            QWidget *under = menu->childAt(at);
            QWidget *target = under ? under : menu;
            QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(menu, at));
            return true;
        }
    }
    return false;
}

bool ClientWindow::type(QWidget *w, const QString &text)
{
    if (!w) return false;
    w->activateWindow();
    w->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(w, text);
    return true;
}

void ClientWindow::key(QWidget *w, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (w) QTest::keyClick(w, key, modifiers);
}

QDialog *ClientWindow::openDialog() const
{
    if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()); modal && modal->isVisible())
        return modal;
    QDialog *newest = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible()) newest = d;
    return newest;
}

QDialog *ClientWindow::waitForDialog(int limitMs) const
{
    if (!QTest::qWaitFor([&] { return openDialog() != nullptr; }, limitMs)) return nullptr;
    return openDialog();
}

bool ClientWindow::waitClosed(QDialog *dialog, int limitMs) const
{
    QPointer<QDialog> d(dialog);
    return QTest::qWaitFor([&] { return !d || !d->isVisible(); }, limitMs);
}

bool ClientWindow::press(QDialog *dialog, const QString &buttonText)
{
    if (!dialog) return false;
    return click(button(buttonText, dialog));
}

bool ClientWindow::choose(QFileDialog *dialog, const QStringList &paths)
{
    if (!dialog || paths.isEmpty()) return false;
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    if (!name || !buttons) return false;
    QString typed;
    if (paths.size() == 1) {
        typed = paths.constFirst();
    } else {
        QStringList quoted;
        for (const QString &p : paths) quoted << QLatin1Char('"') + p + QLatin1Char('"');
        typed = quoted.join(QLatin1Char(' '));
    }
    name->setFocus();
    name->setText(typed);
    for (QAbstractButton *b : buttons->buttons())
        if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole && b->isEnabled()) return click(b);
    return false;
}

}  // namespace qv::test
