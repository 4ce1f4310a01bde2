#pragma once
// The signed-in main window: for now the title bar with the brand and an empty
// content area; the sidebar, the chat page and the other pages come later.

#include <QWidget>

namespace qv {

class AppShell : public QWidget {
    Q_OBJECT
public:
    explicit AppShell(QWidget *parent = nullptr);
    // The content area below the title bar, for the pages.
    QWidget *body() const { return m_body; }

private:
    QWidget *m_body = nullptr;
};

}  // namespace qv
