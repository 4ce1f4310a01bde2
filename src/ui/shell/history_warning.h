#pragma once
// The window's warning that the conversations are not being saved: a bar across
// the window under the title bar, shown while the chat store's last save failed
// (with the reason), gone once a save goes through.

#include <QPointer>
#include <QWidget>

namespace qv {

class ChatStore;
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
};

}  // namespace qv
