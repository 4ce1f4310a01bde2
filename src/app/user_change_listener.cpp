/*
 * Compares the user on each auth change with the last one acted on, so signals that leave the user
 * unchanged do nothing.
 */
#include "app/user_change_listener.h"

#include "core/detach.h"
#include "state/auth_store.h"
#include "state/chat_store.h"

namespace qv {

UserChangeListener::UserChangeListener(AuthStore *auth, ChatStore *chats, QString current, QObject *parent)
    : QObject(parent), m_auth(auth), m_chats(chats), m_remembered(std::move(current))
{
    if (auth) connect(auth, &AuthStore::changed, this, &UserChangeListener::onAuthChanged);
}

void UserChangeListener::onAuthChanged()
{
    if (!m_auth || !m_chats) return;
    const QString current = m_auth->isAuthed() ? m_auth->userId() : QString();
    if (current == m_remembered) return;
    // Stored before the load starts: another signal for the same user then returns above instead
    // of loading again.
    m_remembered = current;
    if (!current.isEmpty())
        detach(m_chats->loadFor(current), QStringLiteral("loading the conversations"));
    else
        m_chats->signOutClear();
}

}  // namespace qv
