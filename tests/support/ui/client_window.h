#pragma once
// The assembled client in the test process, built by the same function as the
// program's main (assembleClient): its real window, root view, pages and dialogs,
// over memory preferences and credentials, a conversation-history folder and a
// home folder of its own (a temporary folder that is also HOME, so the pickers
// open there), against a fake appliance that already answers what a signed-in
// client asks for at start (sign-in for "demo" / "quorvane-demo", the account,
// features, models, run list, mentor, resources).
//
//   ClientWindow client;
//   QVERIFY(client.start());
//   QVERIFY(client.signIn());
//   ApplianceScenario run(client.box(), signer);   // script the turn
//   client.send("hello");
//   QDialog *d = client.waitForDialog();            // the real dialog that opened
//   QVERIFY(client.press(d, "Run"));
//   client.restart();                                // same preferences, secrets, files
//
// Everything is driven through events: clicks and keys go to the widget under the
// pointer as a user's would, and waits are for what shows, bounded only to end a hang.

#include "state/app_context.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/preference_store.h"
#include "support/fake_appliance.h"

#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QDialog;
class QFileDialog;

namespace qv {
class MainWindow;
class QuorvaneApp;
class AppShell;
class ChatPage;
}  // namespace qv

namespace qv::test {

class ClientWindow {
public:
    static inline const QString kUser = QStringLiteral("demo");
    static inline const QString kPassword = QStringLiteral("quorvane-demo");

    ClientWindow();
    ~ClientWindow();
    ClientWindow(const ClientWindow &) = delete;
    ClientWindow &operator=(const ClientWindow &) = delete;

    FakeAppliance &box() { return m_box; }
    MemoryPreferenceStore &prefs() { return m_prefs; }
    MemoryCredentialStore &secrets() { return m_secrets; }
    // The temporary home folder (HOME); a "workspace" folder inside it exists.
    QString home() const { return m_home.path(); }
    QString workspace() const;
    // The folder holding each account's conversation history.
    QString historyFolder() const;
    // What GET /models answers from now on (a JSON object with "models").
    void setModels(const QByteArray &json) { *m_models = json; }
    // What GET /agent/runs answers from now on (a JSON object with "runs").
    void setRuns(const QByteArray &json) { *m_runs = json; }
    // What POST /api/uploads answers from now on (by default each document is kept).
    void setUploadAnswer(const FakeAnswer &answer) { *m_upload = answer; }

    // Builds the client and waits until its first page is on screen. False when it
    // does not come (the reason is in lastError()).
    bool start();
    // Ends the client as the program does at exit (the window, then the stores,
    // which write what is pending) and starts it again over the same preferences,
    // secrets and files.
    bool restart();
    // Ends the client; start() builds it again.
    void stop();
    bool running() const { return m_window; }

    MainWindow *window() const { return m_window; }
    QuorvaneApp *root() const;
    AppShell *shell() const;     // none on the login page
    ChatPage *chatPage() const;  // none on the login page
    const AppContext &stores() const { return m_stores; }
    QString lastError() const { return m_error; }

    // Types the demo account into the login page and presses Sign in; true once
    // the chat page is on screen.
    bool signIn(const QString &user = kUser, const QString &password = kPassword);
    // Types into the composer and presses Enter.
    bool send(const QString &text);

    // --- finding ------------------------------------------------------------------
    // A visible widget of the window (or of an open dialog) with this object name.
    template <class T = QWidget>
    T *find(const QString &objectName) const
    {
        for (QWidget *top : visibleTops())
            for (T *w : top->findChildren<T *>(objectName))
                if (w->isVisibleTo(top) && (top->isVisible())) return w;
        return nullptr;
    }
    // A visible button whose text, accessible name or tooltip is `text` (mnemonic
    // ampersands ignored), searched in `within` (none: the window and open dialogs).
    QAbstractButton *button(const QString &text, QWidget *within = nullptr) const;
    // A visible widget showing exactly this text (labels, buttons).
    QWidget *withText(const QString &text, QWidget *within = nullptr) const;
    // Every text shown by visible labels and buttons of the window, and each
    // widget's tooltip and accessible name, for checking a language switch.
    QStringList shownTexts(QWidget *within = nullptr) const;

    // --- acting -------------------------------------------------------------------
    // A left click at the widget's centre (press and release through the window).
    bool click(QWidget *w);
    bool click(QWidget *w, QPoint at);
    bool click(const QString &buttonText, QWidget *within = nullptr);
    // Clicks the item of the open pop-up menu whose action has this object name.
    bool chooseMenuItem(const QString &actionName);
    // Gives the widget focus and types the text into it.
    bool type(QWidget *w, const QString &text);
    void key(QWidget *w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    // --- dialogs ------------------------------------------------------------------
    // The dialog open now: the active modal one, else the newest visible dialog.
    QDialog *openDialog() const;
    // Waits until a dialog is open (at most `limitMs`, to end a hang).
    QDialog *waitForDialog(int limitMs = kWaitBoundMs) const;
    // Waits until `dialog` is closed or gone.
    bool waitClosed(QDialog *dialog, int limitMs = kWaitBoundMs) const;
    // Presses the dialog's button with this text.
    bool press(QDialog *dialog, const QString &buttonText);
    // Answers a file dialog: types the path(s) into its name field and presses its
    // accepting button. Several files are given quoted, as a user types them.
    bool choose(QFileDialog *dialog, const QStringList &paths);

private:
    QList<QWidget *> visibleTops() const;
    void installRoutes();

    QTemporaryDir m_home;
    QByteArray m_oldHome;
    MemoryPreferenceStore m_prefs;
    MemoryCredentialStore m_secrets;
    std::unique_ptr<HistoryFolder> m_history;
    FakeAppliance m_box;
    QPointer<MainWindow> m_window;
    std::unique_ptr<QObject> m_storeParent;
    AppContext m_stores;
    bool m_assembled = false;
    QString m_error;
    std::shared_ptr<QByteArray> m_runs = std::make_shared<QByteArray>(R"({"runs":[]})");
    std::shared_ptr<std::optional<FakeAnswer>> m_upload = std::make_shared<std::optional<FakeAnswer>>();
    std::shared_ptr<QByteArray> m_models = std::make_shared<QByteArray>(
        R"({"models":[{"name":"test-local","source":"local","status":"ready","fmt":"gguf","available":true,"fits":true}]})");
};

}  // namespace qv::test
