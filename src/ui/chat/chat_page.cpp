#include "ui/chat/chat_page.h"

namespace qv {

ChatPage::ChatPage(AppContext context, QWidget *parent) : QWidget(parent), m_context(std::move(context))
{
    setObjectName(QStringLiteral("chat-page"));
}

ChatPage::~ChatPage() = default;

}  // namespace qv
