#pragma once
// The root view: hands the stores and services to every view below it, keeps the
// application frame (title, light and dark themes, language and direction, the
// toolkit's own texts) in step with the theme and language stores, and shows the
// login page while nobody is signed in and the application shell otherwise.

#include "state/app_context.h"

#include <QPointer>
#include <QWidget>

namespace qv {

class ThemeBinder;

class QuorvaneApp : public QWidget {
    Q_OBJECT
public:
    QuorvaneApp(AppContext stores, QWidget *parent = nullptr);
    ~QuorvaneApp() override;

    // The view in front: a LoginPage or an AppShell.
    QWidget *home() const { return m_home; }

private:
    void rebuildFrame();
    void chooseHome();

    AppContext m_stores;
    ThemeBinder *m_theme = nullptr;
    QPointer<QWidget> m_home;
    bool m_showingShell = false;
    bool m_homeChosen = false;
};

}  // namespace qv
