#pragma once
// Reloads or clears the conversations whenever the signed-in user changes: a
// sign-in loads that account's conversations, a sign-out clears them from view
// (the stored history stays).

#include <QObject>
#include <QPointer>
#include <QString>

namespace qv {

class AuthStore;
class ChatStore;

class UserChangeListener : public QObject {
    Q_OBJECT
public:
    // Remembers `current` as the user it last acted on and listens from now on.
    UserChangeListener(AuthStore *auth, ChatStore *chats, QString current, QObject *parent = nullptr);
    QString remembered() const { return m_remembered; }

private:
    void onAuthChanged();

    QPointer<AuthStore> m_auth;
    QPointer<ChatStore> m_chats;
    QString m_remembered;
};

}  // namespace qv
