#pragma once
// The window's warning about the stored conversations: a bar across the window
// under the title bar. It says that the conversations are not being saved while
// the chat store's last save failed (with the reason), gone once a save goes
// through; and that the stored history could not be read and where its text was
// kept, until the user dismisses it or another history is loaded.

#include <QPointer>
#include <QWidget>

namespace qv {

class ChatStore;
class GlyphButton;
class ThemedLabel;

class HistoryWarning : public QWidget {
    Q_OBJECT
public:
    explicit HistoryWarning(ChatStore *chats, QWidget *parent = nullptr);
    // The warning shown now; empty when none.
    QString text() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    QPointer<ChatStore> m_chats;
    ThemedLabel *m_label;
    GlyphButton *m_dismiss;
};

}  // namespace qv
