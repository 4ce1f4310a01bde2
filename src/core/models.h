#pragma once
// The run wire model: the request that starts a run, the result of a run or a
// round with the three things that can hold a run (a pending approval, a request
// for client tools, a question) and their calls, and the sign-in and user
// administration records. Each record reads its own JSON; strict members throw
// json::JsonTypeError for a wrong type, failing the whole record, lenient members
// fall back to a default.

#include "core/json_util.h"
#include "core/run_events.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The six capabilities this client announces, in order.
const QStringList &clientCaps();
// A copy of the context with "client_caps" set to the six capabilities.
QJsonObject withClientCaps(const QJsonObject &context);

// The 18 tools this client runs locally, in the order they are sent.
const QStringList &clientMachineTools();

// "windows", "linux" or "macos" for the platform this client runs on, else none.
std::optional<QString> clientOs();

struct AgentLoopRequest {
    QString message;
    QJsonObject context;
    QString approvalMode;
    bool verbose = false;
    std::optional<QString> model;
    QStringList clientMachineTools;
    QList<QJsonObject> clientToolSchemas;
    std::optional<QStringList> images;
    bool supervisorMode = false;
    QString clientTurnId;
    std::optional<QString> parentTurnId;
    bool conversationStart = false;

    // The body with its keys in wire order.
    json::OrderedObject toOrderedJson() const;
    QJsonObject toJson() const;
};

struct HeldCard {
    QString title;
    qint64 files = 0;
    QString hint;
    bool allowAlways = false;

    static std::optional<HeldCard> fromJson(const QJsonValue &value);
};

struct PendingCall {
    std::optional<QString> id;
    QString name;
    QJsonObject arguments;
    // The arguments' JSON text as the appliance wrote it (empty when the call was
    // not read from text): the parsed object loses that 5.0 was not written as 5.
    QByteArray argumentsText;
    std::optional<QJsonObject> cap;
    std::optional<QString> capSig;
    bool capUnsigned = false;
    bool redelivery = false;
    std::optional<QString> privileged;
    QStringList outsideApproved;
    std::optional<QString> reason;
    std::optional<QString> stepUp;
    std::optional<QString> holdKind;
    bool allowAlways = false;
    std::optional<QString> alwaysLabel;
    QList<QJsonObject> alwaysKinds;
    std::optional<QString> reasonCode;
    std::optional<QString> request;
    std::optional<QJsonObject> outside;
    std::optional<QString> pattern;
    std::optional<QString> source;

    // `text` is the JSON text the object was parsed from, when known.
    static PendingCall fromJson(const QJsonObject &o, QByteArrayView text = {});  // strict
    bool mayAllowAlways() const;
    // The arguments as the tools and the user see them: a number written with a
    // fraction keeps its written form (json::withWrittenNumbers).
    QJsonObject writtenArguments() const;
};

struct PendingApproval {
    QString approvalId;
    QList<PendingCall> pending;
    std::optional<HeldCard> card;
    bool privileged = false;
    std::optional<QString> stepUpReason;

    static PendingApproval fromJson(const QJsonObject &o, QByteArrayView text = {});  // strict
    bool localRuleOffersAlways() const;
};

struct ClientToolRequest {
    QString requestId;
    QList<PendingCall> calls;
    std::optional<bool> capSigning;
    std::optional<QString> approvalMode;

    static ClientToolRequest fromJson(const QJsonObject &o, QByteArrayView text = {});  // strict
};

struct QuestionOption {
    QString label;
    QString description;
};

struct PendingQuestion {
    QString requestId;
    QString questionId;
    QString question;
    QList<QuestionOption> options;
    bool multiSelect = false;

    // None unless both ids are set and at least two options remain; never throws.
    static std::optional<PendingQuestion> fromJson(const QJsonValue &value);
};

struct FinalPayload {
    QString answer;
    bool success = false;
    QString stopReason;
    std::optional<PendingApproval> pendingApproval;
    std::optional<ClientToolRequest> pendingClientTools;
    std::optional<PendingQuestion> pendingQuestion;
    QList<QJsonObject> trace;
    qint64 traceCursor = -1;
    QString finalReasoning;
    std::optional<QJsonObject> sovereignty;
    QString verdict;
    bool mentorConsulted = false;
    std::optional<QString> mentorModel;
    QString modelUsed;
    std::optional<double> confidence;
    QString runId;
    QList<QJsonObject> announcements;
    QString assistantTurnId;
    QString transcript;
    QList<QJsonObject> untakenFollowups;

    // `text` is the JSON text the object was parsed from, when known: the calls
    // keep their arguments' written text.
    static FinalPayload fromJson(const QJsonObject &o, QByteArrayView text = {});  // strict basics
    // The announcements as run events, in order.
    QList<LoopEvent> announcementEvents() const;
};

struct TokenResponse {
    QString accessToken;
    std::optional<QString> userId;
    std::optional<QString> username;
    std::optional<QString> email;
    std::optional<QString> role;

    static TokenResponse fromJson(const QJsonObject &o);  // strict
};

struct MfaChallenge {
    QString mfaToken;
    bool enrol = false;
    QString username;

    static MfaChallenge fromJson(const QJsonObject &o);  // strict
};

struct LoginResult {
    std::optional<TokenResponse> token;
    std::optional<MfaChallenge> mfa;

    // Exactly one of the two is set.
    static LoginResult fromJson(const QJsonObject &o);  // strict
};

struct AdminUser {
    QString id;
    QString username;
    QString email;
    QString role = QStringLiteral("user");
    bool locked = false;

    static AdminUser fromJson(const QJsonObject &o);  // strict
};

// True for "admin" and "super_admin".
bool isAdminCapable(const QString &role);

}  // namespace qv
