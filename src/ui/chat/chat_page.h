#pragma once
// The chat page: the conversation thread (or the empty state), the composer and
// what the page shows around them, for the active conversation of the chat store.

#include "state/app_context.h"

#include <QWidget>

namespace qv {

class ChatPage : public QWidget {
    Q_OBJECT
public:
    explicit ChatPage(AppContext context, QWidget *parent = nullptr);
    ~ChatPage() override;

private:
    AppContext m_context;
};

}  // namespace qv
