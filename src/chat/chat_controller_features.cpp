// The chat controller: the features, resources, models and sensors it loads.
#include "chat/chat_controller.h"
#include "chat/controller_parts.h"
#include "chat/composer_controls.h"

#include "chat/chat_settle.h"
#include "chat/round_host.h"
#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/server_transcript.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/artifact_link.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"
#include "core/conversation.h"
#include "core/turn_record.h"
#include "present/run_status.h"
#include "state/chat_mode.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "tools/endpoint_sensor.h"
#include "tools/git_tools.h"
#include "tools/net_command.h"
#include "tools/project_rules.h"
#include "tools/usb_sensor.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QJsonArray>

namespace qv {

// --- features and sensors ------------------------------------------------------------------------------------

QCoro::Task<void> ChatController::loadFeatures()
{
    auto alive = m_alive;
    if (!m_context.api) co_return;
    const QString server = applianceBase();
    const QJsonObject features = co_await m_context.api->myFeatures();
    if (!*alive) co_return;
    const QJsonValue listed = features.value(QStringLiteral("enabled_features"));
    if (!listed.isUndefined() && !listed.isNull() && !listed.isArray()) co_return;
    QStringList enabled;
    for (const QJsonValue &v : listed.toArray()) {
        if (v.isString()) enabled.append(v.toString());
    }
    m_state.transcriptCap = capabilityFrom(features);
    m_state.transcriptServer = server;
    m_state.imageAnalysis = enabled.contains(QStringLiteral("multimodal.image_analysis"));
    m_state.voiceInput = enabled.contains(QStringLiteral("multimodal.voice_input"));
    m_state.endpointSensing = features.value(QStringLiteral("endpoint_sensor")) == QJsonValue(true);
    redrawPage();
    co_await maybeScanEndpoint();
}

QCoro::Task<void> ChatController::maybeScanEndpoint()
{
    auto alive = m_alive;
    if (!m_state.endpointSensing || !m_context.api) co_return;
    ApiClient *api = m_context.api;
    try {
        const std::optional<QJsonObject> report = co_await EndpointSensor::scan();
        if (!*alive || !report) co_return;
        co_await api->reportEndpoint(*report);
    } catch (...) {
    }
}

QCoro::Task<void> ChatController::scanUsb()
{
    auto alive = m_alive;
    if (!m_state.endpointSensing || !m_context.api) co_return;
    ApiClient *api = m_context.api;
    try {
        const QList<UsbDevice> drives = co_await UsbSensor::newlyAttached();
        for (const UsbDevice &drive : drives) {
            if (!*alive) co_return;
            const QJsonObject report = co_await UsbSensor::report(drive);
            if (!*alive) co_return;
            co_await api->reportUsb(report);
        }
    } catch (...) {
    }
}

QCoro::Task<void> ChatController::loadResources()
{
    auto alive = m_alive;
    if (!m_context.api) co_return;
    const QList<QJsonObject> resources = co_await m_context.api->myResources();
    if (!*alive) co_return;
    m_state.resources = resources;
    redrawPage();
}

QCoro::Task<void> ChatController::loadModels()
{
    auto alive = m_alive;
    if (!m_context.api) co_return;
    try {
        const QList<QJsonObject> models = co_await m_context.api->listModels();
        if (!*alive) co_return;
        m_state.models = models;
        m_state.modelsFailed = false;
    } catch (...) {
        if (!*alive) co_return;
        m_state.modelsFailed = true;
        redrawPage();
        co_return;
    }
    redrawPage();
    ChatStore *chats = m_context.chats;
    if (!chats) co_return;
    try {
        const QStringList names = modelNames(m_state.models);
        chats->forgetModelIfGone(names);
        const QList<QPair<QString, QString>> unpinned = chats->unpinGone(names);
        if (!unpinned.isEmpty())
            snack(qv::tr(QStringLiteral("pin_gone"), {{QStringLiteral("model"), goneModels(unpinned)}}),
                  kPinGoneSnackMs);
        if (const std::optional<Conversation> active = chats->active()) offerClearIfUnavailable(*active);
    } catch (...) {
    }
}

}  // namespace qv
