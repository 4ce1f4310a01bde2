/*
 * Builds the chat page's widgets around a ChatController and draws them from its state and the
 * chat store. Widget signals call the controller, starting its coroutines detached; changes come
 * back as signals that ask for a frame, and redraw() then hands fresh inputs to the artifact
 * panel, the attachments, the thread or empty state, and the composer. Steps of earlier turns are
 * fetched after a frame and land in the turn's record, in the run or in m_fetched, from which
 * keptTurnsOf() builds the next drawing. Notices go through one queue and one timer, so a single
 * label over the thread serves them in turn.
 */
#include "ui/chat/chat_page.h"

#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/followups.h"
#include "core/restored_steps.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "platform/os_opener.h"
#include "present/artifact_link.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/locale_controller.h"
#include "tools/clipboard_image.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/audit_tab.h"
#include "ui/chat/chat_dialogs.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/chat/composer_chips.h"
#include "ui/chat/image_thumbnails.h"
#include "ui/chat/message_bubble.h"
#include "ui/chat/update_banner.h"
#include "ui/run/follow_scroll.h"
#include "ui/voice/voice_controls.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/qv_theme.h"
#include "voice/voice_hooks.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace qv {

namespace {

// Yields a default BytesStatus, without any request, when artifactRequestPath() finds no path in
// the link. The link is taken by value because the coroutine may outlive the caller's string.
QCoro::Task<BytesStatus> fetchArtifact(QString link)
{
    const std::optional<QString> path = artifactRequestPath(link);
    if (!path) co_return BytesStatus{};
    co_return co_await fetchBytesStatus(*path);
}

}  // namespace

// The order matters here: ports first, then the controller and attachments built from them, then
// the widgets, then the connections, and last the controller's start. Each default is set only
// where the caller left that port empty, so any of them can be replaced from outside without the
// others changing.
ChatPage::ChatPage(AppContext context, ChatPagePorts ports, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_ports(std::move(ports))
{
    setObjectName(QStringLiteral("chat-page"));
    // Callbacks stored in the ports reach the page through this pointer, which turns null with the
    // page, so a notice or preview that comes too late is dropped.
    QPointer<ChatPage> self(this);
    const auto say = [self](const QString &text) {
        if (self) self->snack(text);
    };
    if (!m_ports.pictures) m_ports.pictures = std::make_shared<PictureBudget>();
    PictureBudget *pictures = m_ports.pictures.get();
    if (!m_ports.opener) m_ports.opener = std::shared_ptr<SystemOpener>(makeSystemOpener());
    if (!m_ports.fetch) m_ports.fetch = fetchArtifact;
    if (!m_ports.preview)
        m_ports.preview = [self, pictures](const QString &url) {
            if (!self) return;
            auto *dialog = new ImagePreviewDialog(url, self, pictures);
            dialog->open();
        };
    ApiClient *api = m_context.api;
    if (!m_ports.runSteps)
        m_ports.runSteps = [api](QString runId) -> QCoro::Task<std::optional<QJsonObject>> {
            // A null client counts as no answer, which restoreOne() takes as nothing to restore.
            if (!api) co_return std::nullopt;
            co_return co_await api->runSteps(runId);
        };
    AttachmentPorts &a = m_ports.attachments;
    if (!a.pickFiles)
        a.pickFiles = [self](FilePick pick) { return pickFilesWithDialog(QPointer<QWidget>(self.data()), pick); };
    ChatStore *chatStore = m_context.chats;
    if (!a.workspace)
        a.workspace = [chatStore]() -> std::optional<QString> {
            // Looked up at each call, so the attachments get the workspace of the conversation
            // active at that moment, not of the one active when the page was built.
            const auto active = chatStore ? chatStore->active() : std::nullopt;
            return active ? active->workspace : std::nullopt;
        };
    if (!a.clipboardImage)
        a.clipboardImage = []() -> QCoro::Task<std::pair<std::optional<QByteArray>, bool>> {
            const ClipboardImageResult got = co_await readClipboardImage();
            co_return std::make_pair(got.bytes, got.toolMissing);
        };
    AuthStore *auth = m_context.auth;
    if (!a.freshToken)
        a.freshToken = [auth]() -> QCoro::Task<void> {
            if (auth) co_await auth->ensureFreshToken();
        };
    if (!a.upload)
        a.upload = [api](QString path, QString chatId) -> QCoro::Task<QJsonObject> {
            // Thrown rather than returned, so that a missing client reaches the caller as a failed
            // upload and not as an empty answer.
            if (!api) throw ApiException(0, QString());
            co_return co_await api->uploadFile(path, chatId);
        };
    if (!a.remove)
        a.remove = [api](QString sessionId, QString name) -> QCoro::Task<void> {
            if (!api) throw ApiException(0, QString());
            co_await api->deleteArtifact(sessionId, name);
        };
    if (!a.say) a.say = say;
    // Captures the shared pointer instead of the raw one used above, so the budget lives as long
    // as this callback does.
    if (!a.readable)
        a.readable = [pictures = m_ports.pictures](QByteArray bytes) { return pictureDecodes(pictures, std::move(bytes)); };
    const auto showOffer = [self](const OfferAsk &ask, std::function<void()> action) {
        if (self) self->offerNotice(ask.text, ask.actionLabel, int(ask.showMs), std::move(action));
    };
    if (!m_ports.controller.prompts)
        m_ports.controller.prompts = std::make_shared<DialogPrompts>(this, showOffer, m_context.clock);
    if (!m_ports.controller.thumbnails) m_ports.controller.thumbnails = std::make_shared<ScaledThumbnails>(m_ports.pictures);

    // Both objects are given their ports here, so every default has to be in place by now.
    m_controller = std::make_unique<ChatController>(m_context, m_ports.controller);
    m_attachments = new Attachments(m_ports.attachments, this);

    // The conversation column, with the artifact panel at its end side.
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *main = new QWidget(this);
    auto *column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(main, 1);
    // Taken from the controller's context rather than from m_context, whose clock may be null, as
    // the check in redraw() shows. It is dereferenced at once, so the controller has to exist
    // first.
    Clock &clock = *m_controller->context().clock;
    m_panel = new ArtifactPanel(clock, this, pictures);
    m_panel->setAuditView(new AuditTab(m_context.api, m_panel));
    outer->addWidget(m_panel);
    auto *stackHost = new QWidget(this);
    m_stack = new QStackedLayout(stackHost);
    m_thread = new ChatThread(clock, LiveFooter::applianceProbe(m_context.api), stackHost, pictures);
    m_empty = new EmptyState(stackHost);
    m_stack->addWidget(m_thread);
    m_stack->addWidget(m_empty);
    // The stretch factor gives spare height to the conversation; the banner and the composer added
    // below keep the height they ask for.
    column->addWidget(stackHost, 1);
    // The update card stands between the conversation and the composer.
    std::shared_ptr<SystemOpener> browser = m_ports.opener;
    m_banner = new UpdateBanner(updatePortsFor(m_context,
                                               [browser](QUrl url) -> QCoro::Task<bool> {
                                                   // Fully encoded, so a space or a non-ASCII character
                                                   // reaches the opener in percent form.
                                                   co_return co_await browser->open(url.toString(QUrl::FullyEncoded));
                                               }),
                                this);
    column->addWidget(m_banner);
    auto *composerRow = new QHBoxLayout;
    composerRow->setContentsMargins(0, 0, 0, 0);
    m_composer = new Composer(this, pictures);
    // Focus handed to the page (a new chat begun) goes to where the user types.
    setFocusProxy(m_composer->input());
    // The composer has the only stretch factor and takes the width first. Whatever a width limit
    // keeps it from using is shared by the empty stretches on both sides, which centres it.
    composerRow->addStretch(0);
    composerRow->addWidget(m_composer, 1);
    composerRow->addStretch(0);
    column->addLayout(composerRow);

    // Dictation into the composer, shown while the appliance offers voice input.
    VoicePagePorts voicePorts;
    voicePorts.snack = [this](const QString &notice) { snack(notice); };
    voicePorts.composerText = [this] { return m_composer->text(); };
    // The controller has to hear of the dictated text too: redraw() copies the controller's input
    // into a composer without focus, and an older input there would replace the new words.
    voicePorts.setComposerText = [this](const QString &text) {
        m_composer->setText(text);
        m_controller->setComposerText(text);
    };
    voicePorts.language = [this] { return m_context.locale ? m_context.locale->code() : QStringLiteral("en"); };
    m_voice = new VoiceHooks(m_context.preferences, m_context.api, voicePorts, {}, this);
    m_micControl = new MicControl(m_voice->dictation(), m_voice->prefs(), m_voice->mic(), voicePorts.language,
                                  m_composer->micSlot());
    m_composer->micSlot()->layout()->addWidget(m_micControl);
    m_meter = new DictationMeter(m_voice->dictation(), m_composer->meterSlot());
    m_composer->meterSlot()->layout()->addWidget(m_meter);
    connect(m_voice, &VoiceHooks::listeningChanged, this, &ChatPage::scheduleRedraw);

    m_snack = new QLabel(this);
    m_snack->setObjectName(QStringLiteral("snack"));
    // Plain text, so that angle brackets in a message are shown as they are; a QLabel left to
    // detect the format could read them as markup.
    m_snack->setTextFormat(Qt::PlainText);
    m_snack->setWordWrap(true);
    m_snack->setContentsMargins(14, 10, 14, 10);
    m_snack->setStyleSheet(QStringLiteral("QLabel#snack { background: #323232; color: #F5F5F5; border-radius: 8px; }"));
    m_snack->hide();
    // Both buttons are children of the label, so they move, rise and vanish with it, and
    // placeSnack() positions them in the label's own coordinates.
    m_snackAction = new QPushButton(m_snack);
    m_snackAction->setObjectName(QStringLiteral("snack-action"));
    m_snackAction->setAutoDefault(false);
    m_snackAction->setCursor(Qt::PointingHandCursor);
    m_snackAction->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #8AB4F8; border: none;"
                                                " font-weight: 600; padding: 4px 8px; }"));
    m_snackAction->hide();
    m_snackDismiss = new QPushButton(QStringLiteral("\u00D7"), m_snack);
    m_snackDismiss->setObjectName(QStringLiteral("snack-dismiss"));
    m_snackDismiss->setAutoDefault(false);
    m_snackDismiss->setCursor(Qt::PointingHandCursor);
    m_snackDismiss->setFont(uiFont(18));
    m_snackDismiss->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #C8C8C8; border: none;"
                                                 " padding: 0px 6px; }"
                                                 "QPushButton:hover { color: #FFFFFF; }"));
    m_snackDismiss->hide();
    connect(m_snackDismiss, &QPushButton::clicked, this, [this] {
        // The buttons belong to a notice with an action. A click that arrives when the queue shows
        // none, or a plain one, does nothing.
        if (!m_noticeQueue.shown() || m_noticeQueue.shown()->actionLabel.isEmpty()) return;
        m_noticeQueue.dismiss();
        // Passing shown makes showNotice() draw whatever the queue now holds; when that is
        // nothing, it hides the label.
        showNotice(NoticeQueue::Added::shown);
    });
    connect(m_snackAction, &QPushButton::clicked, this, [this] {
        if (!m_noticeQueue.shown() || m_noticeQueue.shown()->actionLabel.isEmpty()) return;
        const std::function<void()> run = m_noticeQueue.take();
        // The next notice goes up before the action runs, so an action that raises a notice of its
        // own finds queue and screen already in step.
        showNotice(NoticeQueue::Added::shown);
        if (run) run();
    });

    m_frame.setSingleShot(true);
    m_frame.setInterval(0);
    connect(&m_frame, &QTimer::timeout, this, &ChatPage::redraw);

    ChatController *c = m_controller.get();
    connect(m_panel, &ArtifactPanel::toggleRequested, c, &ChatController::togglePanel);
    connect(m_panel, &ArtifactPanel::linkOpened, this, [this](const QString &target, const QString &text) {
        if (!target.isEmpty()) detach(openLink(target, text), QStringLiteral("opening a link"));
    });
    m_controls = new ComposerControls(
        c, [this] { return m_composer->text(); },
        [this](const QString &text) {
            m_composer->setText(text);
            m_controller->setComposerText(text);
            m_composer->input()->setFocus();
        },
        m_composer->chipSlot());
    // The casts give the braced list one element type; the order written here is the order of the
    // chips in the row.
    for (QWidget *chip : {static_cast<QWidget *>(m_controls->mode()), static_cast<QWidget *>(m_controls->model()),
                          static_cast<QWidget *>(m_controls->workspace()), static_cast<QWidget *>(m_controls->resources())})
        m_composer->chipSlot()->layout()->addWidget(chip);
    m_composer->paletteSlot()->layout()->addWidget(m_controls->palette());
    connect(m_composer, &Composer::textEdited, m_controls, &ComposerControls::textChanged);
    // redraw() reads the active conversation's run alone, so a run working in another conversation
    // needs no frame.
    connect(c, &ChatController::runChanged, this, [this](const QString &cid) {
        if (m_context.chats && m_context.chats->activeId() == cid) scheduleRedraw();
    });
    connect(c, &ChatController::pageChanged, this, &ChatPage::scheduleRedraw);
    connect(c, &ChatController::notice, this, &ChatPage::snack);
    connect(c, &ChatController::scrollRequested, this, [this](bool force) {
        // The pending frame is drawn first; otherwise the scroll would go to the end of the old
        // content and the newest lines would stay below the view.
        flush();
        m_thread->scrollToEnd(force);
    });
    connect(c, &ChatController::composerChanged, this, [this](const QString &text) { m_composer->setText(text); });
    if (m_context.chats) connect(m_context.chats, &ChatStore::changed, this, &ChatPage::scheduleRedraw);
    connect(m_attachments, &Attachments::changed, this, [this] {
        // redraw() syncs the controller's lists back into the attachments, so a change has to
        // reach the controller before the next frame or that sync would undo it.
        m_controller->setAttachments(m_attachments->images(), m_attachments->docs());
        scheduleRedraw();
    });

    // The composer acts on the active conversation.
    connect(m_composer, &Composer::textEdited, c, &ChatController::setComposerText);
    connect(m_composer, &Composer::sendRequested, this, [this] {
        // send() is given no text, so the controller's copy is brought up to date just before it.
        m_controller->setComposerText(m_composer->text());
        detach(m_controller->send(), QStringLiteral("send"));
    });
    connect(m_composer, &Composer::stopRequested, this, [this] {
        // The stop control goes with the run: the keyboard goes back to where the next words are typed.
        m_composer->input()->setFocus(Qt::OtherFocusReason);
        detach(m_controller->stop(), QStringLiteral("stop"));
    });
    connect(m_composer, &Composer::withdrawFollowup, this, [this](const QString &id) {
        const auto active = m_context.chats ? m_context.chats->activeId() : std::nullopt;
        if (active) detach(m_controller->withdraw(*active, id), QStringLiteral("withdraw"));
    });
    connect(m_composer, &Composer::withdrawQueued, this, [this] {
        if (m_controller->activeRun()) m_controller->setQueued(*m_context.chats->activeId(), std::nullopt);
    });
    connect(m_composer, &Composer::sendQueued, this, [this] {
        if (m_controller->activeRun()) m_controller->sendHeldQueue(*m_context.chats->activeId());
    });
    connect(m_composer, &Composer::pasteImageRequested, this, [this] {
        syncAttachments();
        detach(m_attachments->pasteImage(), QStringLiteral("paste")); });
    connect(m_composer, &Composer::pickDocsRequested, this, [this] {
        syncAttachments();
        detach(m_attachments->pickDocs(m_context.chats ? m_context.chats->activeId() : std::nullopt), QStringLiteral("pick"));
    });
    connect(m_composer, &Composer::pickImagesRequested, this, [this] {
        syncAttachments();
        detach(m_attachments->pickImages(), QStringLiteral("pick")); });
    connect(m_composer, &Composer::removeImage, this, [this](int index) {
        syncAttachments();
        m_attachments->removeImage(index);
    });
    connect(m_composer, &Composer::removeDoc, this, [this](const QJsonObject &doc) {
        syncAttachments();
        detach(m_attachments->removeDoc(doc), QStringLiteral("remove"));
    });
    // A starter only fills the composer and puts the cursor there; sending stays with the user.
    connect(m_empty, &EmptyState::starterChosen, this, [this](const QString &prompt) {
        m_composer->setText(prompt);
        m_controller->setComposerText(prompt);
        m_composer->input()->setFocus();
    });

    // The thread's cards and markers.
    connect(m_thread, &ChatThread::linkTapped, this, [this](const QString &href, const QString &label) {
        detach(openLink(href, label), QStringLiteral("link"));
    });
    connect(m_thread, &ChatThread::imagePreviewRequested, this, [this](const QString &url) {
        if (m_ports.preview) m_ports.preview(url);
    });
    // A card or line acted on goes away or waits disabled, and the keyboard with it:
    // it goes back to the composer, where the next words are typed.
    const auto keyboardHome = [this] { m_composer->input()->setFocus(Qt::OtherFocusReason); };
    connect(m_thread, &ChatThread::resumeRequested, this, [this, keyboardHome] {
        keyboardHome();
        if (const auto id = m_context.chats->activeId()) detach(m_controller->resumeOffered(*id), QStringLiteral("resume"));
    });
    connect(m_thread, &ChatThread::runAgainRequested, this, [this, keyboardHome] {
        keyboardHome();
        if (const auto id = m_context.chats->activeId()) detach(m_controller->runAgain(*id), QStringLiteral("run again"));
    });
    connect(m_thread, &ChatThread::approvalSubmitted, this, [this, keyboardHome](const ApprovalDecisions &d, const QStringList &always) {
        keyboardHome();
        if (const auto id = m_context.chats->activeId())
            detach(m_controller->submitApproval(*id, d, always), QStringLiteral("approval"));
    });
    connect(m_thread, &ChatThread::questionAnswered, this, [this, keyboardHome](const QuestionReply &reply) {
        keyboardHome();
        const auto id = m_context.chats->activeId();
        ChatRun *run = m_controller->activeRun();
        // A reply is passed on only while the run still holds a question, so one that comes after
        // the question has gone is dropped.
        if (id && run && run->pendingQuestion)
            detach(m_controller->answerQuestion(*id, *run->pendingQuestion, reply), QStringLiteral("answer"));
    });

    // Started after all connections are made, so signals sent while starting are heard. The direct
    // redraw() then gives the page its content without waiting for the event loop.
    m_controller->start();
    redraw();
}

// The flag is cleared before anything else, for restoreOne() coroutines still waiting on an
// answer: they share it and look at it before they touch the page.
ChatPage::~ChatPage()
{
    *m_alive = false;
    // The views below go before the controller: nothing they emit on the way reaches it.
    m_composer->disconnect(this);
    m_thread->disconnect(this);
    m_empty->disconnect(this);
    m_attachments->disconnect(this);
    // Cut off before dispose(), so that signals sent while the controller closes its runs do not
    // call into a page that is being destroyed.
    m_controller->disconnect(this);
    m_controller->dispose();
}

void ChatPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The controller's after-first-frame work is queued on the first show alone; hiding and
    // showing the page again does not repeat it.
    if (!m_started) {
        m_started = true;
        QPointer<ChatPage> self(this);
        // A zero timer lets this show event finish first. With the page as context object, Qt
        // drops the call if the page is destroyed before then.
        QTimer::singleShot(0, this, [self] {
            if (self) self->m_controller->afterFirstFrame();
        });
    }
    // A hidden page keeps its runs but not its geometry: follow the end again.
    QTimer::singleShot(0, this, [this] { m_thread->scrollToEnd(false); });
}

// Called before each user action on the attachments. redraw() does the same sync, but only with
// the next frame, and until then the attachments could still hold lists the controller has already
// changed or sent.
void ChatPage::syncAttachments()
{
    m_attachments->setImagesOn(m_controller->state().imageAnalysis);
    m_attachments->sync(m_controller->state().images, m_controller->state().docs);
}

// Leaves a waiting timer alone, so any number of requests within one pass of the event loop end in
// one redraw(): a store change, a run change and an attachment change together cost one frame.
void ChatPage::scheduleRedraw()
{
    if (!m_frame.isActive()) m_frame.start();
}

// Brings the screen up to date at once for callers that need the final geometry. The timer is
// stopped before drawing, so the same frame is not drawn a second time and a request made during
// redraw() can start it anew.
void ChatPage::flush()
{
    if (m_frame.isActive()) {
        m_frame.stop();
        redraw();
    }
    m_thread->flush();
}

// Answers from the stack, so it tells what the last redraw() put up, not what the state would give
// now.
bool ChatPage::showsEmptyState() const { return m_stack->currentWidget() == m_empty; }

// The run's own workspace comes before the conversation's, the same choice redraw() makes for the
// panel. A null run falls through to the conversation, and no conversation gives no workspace.
std::optional<QString> ChatPage::workspaceOf(const ChatRun *run) const
{
    if (run && run->workspace) return run->workspace;
    const auto active = m_context.chats ? m_context.chats->active() : std::nullopt;
    return active ? active->workspace : std::nullopt;
}

namespace {

// The message whose record the run draws live: the turn it holds events of or works on.
std::optional<int> liveTurnAt(const QList<ChatMessage> &messages, const ChatRun *run)
{
    // A run that neither works nor holds events has nothing live to show, so no message is left
    // out and its turn is drawn from the record like the others.
    if (!run || (!run->working() && run->events.isEmpty())) return std::nullopt;
    return recordedAt(*run, messages);
}

// What a drawing of the recorded turns depends on: where each record is, how far
// it got and how many steps it keeps, and where the turns end.
QList<qint64> recordedKey(const QList<ChatMessage> &messages, std::optional<int> live)
{
    // The head is the message count and the live index, -1 for none; each recorded turn that is
    // not live then adds six numbers. With four messages, records at 1 and 3 and the live turn at
    // 3, the key is 4, 3 and the six numbers of message 1.
    QList<qint64> key{qint64(messages.size()), live.value_or(-1)};
    for (int i = 0; i < int(messages.size()); ++i) {
        const std::optional<TurnRecord> &r = messages.at(i).turn;
        // The live turn's record follows its run: its steps are not drawn from it.
        if (!r || i == live) continue;
        // Steps are compared by count, not by content, and the run id as a hash so that it fits
        // the list. If recordedTurns() comes to depend on another field of the record, that field
        // belongs here too, or the cached drawing would outlive a change to it.
        key << i << qint64(r->state) << r->steps.size() << r->resumed << (r->usedTool ? 1 : 0)
            << qint64(qHash(r->runId.value_or(QString())));
    }
    return key;
}

}  // namespace

// Merges two sources: turns drawn from the records, which are costly enough to cache, and turns
// whose steps restoreOne() fetched. The cache holds one conversation, so asking for another
// replaces it and coming back builds it again.
QList<KeptTurn> ChatPage::keptTurnsOf(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run)
{
    const std::optional<int> live = liveTurnAt(messages, run);
    QList<qint64> key = recordedKey(messages, live);
    if (m_recorded.chatId != chatId || m_recorded.key != key)
        m_recorded = RecordedDrawing{chatId, std::move(key), recordedTurns(messages, live)};
    // Works on a copy, so the fetched turns never enter the cache. They are merged anew at each
    // call, which is why a new entry in m_fetched needs no change of the key.
    QList<KeptTurn> kept = m_recorded.turns;
    for (const KeptTurn &k : m_fetched.value(chatId)) insertKeptTurn(kept, k);
    return kept;
}

// The runs that already have a place on screen, used to keep their steps from being drawn twice. A
// kept turn counts even with no events yet; the current run counts under the same condition that
// makes its turn live in liveTurnAt().
QSet<QString> ChatPage::drawnRuns(const QList<KeptTurn> &kept, const ChatRun *run) const
{
    QSet<QString> ids;
    for (const KeptTurn &k : kept)
        if (k.runId) ids.insert(*k.runId);
    if (run && run->turnRunId && (run->working() || !run->events.isEmpty())) ids.insert(*run->turnRunId);
    return ids;
}

// Builds every input anew instead of patching the last one, so it can run at any time once the
// constructor has made the widgets. What it remembers between frames is which conversation and
// message count it last drew, to decide on the work after the frame.
void ChatPage::redraw()
{
    ChatStore *chats = m_context.chats;
    const std::optional<Conversation> active = chats ? chats->active() : std::nullopt;
    const std::optional<QString> activeId = active ? std::optional<QString>(active->id) : std::nullopt;
    ChatRun *run = m_controller->runFor(activeId);
    const QList<ChatMessage> messages = active ? active->messages : QList<ChatMessage>();
    // A history that notes stopped turns draws them from the first frame.
    if (!run && activeId &&
        (endsUnreached(messages) ||
         std::any_of(messages.cbegin(), messages.cend(),
                     [](const ChatMessage &m) { return m.turn && m.turn->state == TurnState::stopped; })))
        run = &m_controller->ensureRun(*activeId);
    const ChatPageState &state = m_controller->state();
    const bool working = run && run->working();

    // The artifact panel follows the active conversation.
    {
        std::optional<QString> report;
        std::optional<QString> model;
        // Searched from the end, past newer user messages, so the panel keeps the last answer's
        // report while the next question waits.
        for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
            if (it->role != QLatin1String("assistant")) continue;
            report = it->content;
            model = it->modelUsed;
            break;
        }
        m_panel->setReport(report);
        m_panel->setModel(model);
        m_panel->setFiles(activeId ? state.files.value(*activeId) : QList<QJsonObject>());
        m_panel->setWorkspace(run && run->workspace ? run->workspace : (active ? active->workspace : std::nullopt));
        // The cards of the latest turn: its run's while it holds them, else its record's.
        QList<RunCard> cards;
        if (run && !run->events.isEmpty()) {
            cards = deriveCards(run->events.list());
        } else if (const std::optional<int> last = lastRecorded(messages)) {
            cards = deriveCards(stepsFromRecord(messages.at(*last).turn->steps));
        }
        m_panel->setCards(cards);
        m_panel->setOpen(state.panelOpen);
    }

    // The attachments follow the controller (the send road takes them).
    m_attachments->setImagesOn(state.imageAnalysis);
    m_attachments->sync(state.images, state.docs);

    // After-frame work: step traces on another conversation or message count, the
    // forced scroll on another conversation.
    const QString threadKey = activeId.value_or(QString()) + QLatin1Char(':') + QString::number(messages.size());
    std::optional<QString> restoreFor;
    bool restore = false;
    // The key joins the id and the message count: conversation a with three messages gives a:3,
    // and a fourth message makes it a:4, which asks for missing steps again. A changed text alone
    // leaves the key as it is.
    if (m_shownThread != threadKey) {
        m_shownThread = threadKey;
        restore = true;
        restoreFor = activeId;
    }
    bool scroll = false;
    // Two levels of optional: the outer is empty before the first frame, the inner when no
    // conversation is active. The forced scroll thus comes on a change to a real conversation, not
    // on each new message.
    if (!m_shownChat || *m_shownChat != activeId) {
        m_shownChat = activeId;
        scroll = activeId.has_value();
    }

    // A conversation without messages still gets the thread while its run works or waits for an
    // approval or an answer, since the empty state has no place for those.
    const bool empty = messages.isEmpty() && !working && !(run && (run->pendingApproval || run->pendingQuestion));
    if (empty) {
        m_stack->setCurrentWidget(m_empty);
    } else {
        ThreadInputs in;
        in.chatId = activeId.value_or(QString());
        in.messages = messages;
        in.showLogs = state.showLogs;
        in.kept = keptTurnsOf(in.chatId, messages, run);
        // Turn by turn: the events are read where they are, never gathered.
        if (state.showLogs)
            for (const KeptTurn &k : in.kept) in.followupsInTrace += drawnInTrace(k.events);
        if (run) {
            if (state.showLogs) in.followupsInTrace += drawnInTrace(run->events.list());
            in.holdBackAnswer = ChatController::holdBackAnswer(messages, run);
            // A turn whose start has not reached the server is not drawn as thinking:
            // its ride-out line tells what happens.
            if ((working || !run->events.isEmpty()) && !(run->unreached && run->events.isEmpty())) {
                LiveTraceInputs live;
                live.working = working;
                live.events = run->events;
                // The callback outlives this frame, so it keeps the id and looks the run up at
                // each call instead of holding the run's pointer. A controller or run that is gone
                // reads as no tools running.
                QPointer<ChatController> controller(m_controller.get());
                const QString cid = *activeId;
                live.toolsRunning = [controller, cid] {
                    ChatRun *r = controller ? controller->runFor(cid) : nullptr;
                    return r && r->toolsRunning;
                };
                live.startedAtMs = run->turnStartedAtMs;
                live.modelBusy = run->waitingForModel();
                live.resumedSteps = int(run->resumedStepCount);
                live.ended = run->ended(currentState(*run, messages));
                live.usedTool = run->usedTool;
                // With both pending, the approval is the one shown as holding the run.
                live.held = run->pendingApproval  ? RunTrace::Held::approval
                            : run->pendingQuestion ? RunTrace::Held::answer
                                                   : RunTrace::Held::no;
                in.live = live;
            }
            // Set only while the run is not working; during work the live trace carries the same
            // wait in modelBusy.
            in.modelWait = run->waitingForModel() && !working;
            in.rideOut = run->rideOutView;
            in.rideOutResumable = !working;
            in.stopped = stoppedNow(*run, messages);
            in.runAgainPrompt = runAgainPrompt(messages, run->lastSentText);
            in.runAgainEnabled = !working && !run->pendingApproval;
            in.approval = run->pendingApproval;
            in.approving = run->approving;
            in.keptDecisions = run->keptDecisions;
            in.keptAlways = run->keptAlways;
            in.approvalError = run->approvalError;
            in.question = run->pendingQuestion;
            in.answering = run->answering;
            in.questionError = run->questionError;
            in.keptReply = run->keptReply;
        }
        m_thread->setInputs(std::move(in));
        // Switched after the inputs are set, so the thread never comes to the front with the
        // previous conversation in it.
        m_stack->setCurrentWidget(m_thread);
    }

    ComposerInputs ci;
    // Without a run these fields keep their defaults, which leaves the composer idle.
    if (run) {
        ci.working = working;
        ci.queued = run->queued.has_value();
        if (run->queued) {
            ci.queuedText = run->queued->text;
            // Images and documents are counted together: two images and one document give 3.
            ci.queuedAttached = int(run->queued->images.size() + run->queued->docs.size());
            ci.queuedHeld = run->queuedHeld;
        }
        ci.stalled = run->stalled && run->loop;
        // Whole minutes since the last beat, rounded down: 150000 ms gives 2, anything under 60000
        // ms gives 0, and so does a run with no beat yet. The monotonic clock keeps a change of
        // the system time out of the count.
        if (ci.stalled && m_context.clock)
            ci.stalledMins = run->lastBeat ? (m_context.clock->monotonicMs() - *run->lastBeat) / 60000 : 0;
        ci.historyUnsent = run->historyUnsent;
        ci.followups = run->followups;
    }
    ci.images = state.images;
    ci.imagesOn = state.imageAnalysis;
    ci.docs = state.docs;
    ci.uploading = m_attachments->uploading();
    m_composer->setInputs(ci);
    m_composer->micSlot()->setVisible(state.voiceInput);
    // The meter depends on listening as well as on the setting, which is why a change of listening
    // asks for a redraw.
    m_composer->meterSlot()->setVisible(state.voiceInput && m_voice->listening());
    // Text in a focused composer is left alone, as the user may be typing there. Equal text is not
    // set again, which would needlessly reset the editor.
    if (m_composer->text() != state.input && !m_composer->input()->hasFocus()) m_composer->setText(state.input);

    if (restore || scroll) {
        // Queued behind this frame, so the thread has its inputs before steps are asked for or the
        // end is scrolled to. The id is captured now because another conversation may be active
        // when the timer fires.
        QPointer<ChatPage> self(this);
        QTimer::singleShot(0, this, [self, restore, restoreFor, scroll] {
            if (!self) return;
            if (restore) self->restoreSteps(restoreFor);
            if (scroll) self->m_thread->scrollToEnd(true);
        });
    }
    Q_EMIT drawn();
}

// Gathers run ids from three places: answers whose run is not drawn, kept turns without events,
// and the run's own stopped turn when it holds no events. Each id is then requested separately, so
// a slow or failed one does not hold up the rest.
void ChatPage::restoreSteps(const std::optional<QString> &conversationId)
{
    if (!conversationId || !m_context.chats) return;
    const auto chat = m_context.chats->byId(*conversationId);
    if (!chat) return;
    const ChatRun *run = m_controller->runFor(conversationId);
    const QList<KeptTurn> kept = keptTurnsOf(*conversationId, chat->messages, run);
    QStringList wanted;
    for (const AnswerToRestore &a : answersToRestore(chat->messages, drawnRuns(kept, run))) wanted.append(a.runId);
    // Stopped turns brought back from the history have a run id but no steps yet.
    for (const KeptTurn &k : kept)
        if (k.runId && k.events.isEmpty()) wanted.append(*k.runId);
    if (run && stoppedNow(*run, chat->messages) && run->turnRunId && run->events.isEmpty())
        wanted.append(*run->turnRunId);
    QSet<QString> &asked = m_controller->pageState().stepsAsked;
    for (const QString &runId : wanted) {
        // The id is marked before its request starts and is not unmarked here. This drops
        // duplicates among the wanted ids and keeps later frames from asking again while the first
        // request runs or after it brought nothing.
        if (asked.contains(runId)) continue;
        asked.insert(runId);
        detach(restoreOne(*conversationId, runId), QStringLiteral("restore steps"));
    }
}

// Offers the fetched steps to three places in order: a record of this run without steps, the run's
// current stopped turn, and last a kept turn in m_fetched beside the answer. The last is tried
// only when the first two took nothing. Arguments are by value, as the coroutine outlives the loop
// that starts it.
QCoro::Task<void> ChatPage::restoreOne(QString conversationId, QString runId)
{
    if (!m_ports.runSteps) co_return;
    // Both guards are needed: the QPointer turns null only when the base class destructor runs,
    // while the flag is already false from the first line of the page's own destructor.
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<ChatPage> self(this);
    const std::optional<QJsonObject> answer = co_await m_ports.runSteps(runId);
    if (!*alive || !self || !answer) co_return;
    ChatStore *chats = m_context.chats;
    // Conversation and run are looked up after the wait, since either may have changed or gone
    // while the request ran.
    const auto chat = chats->byId(conversationId);
    if (!chat) co_return;
    ChatRun *run = m_controller->runFor(conversationId);
    // A recorded turn kept without its steps gets them in its record; a stopped one
    // stays stopped, and one that took no step still shows its trace: stopped, 0 steps.
    bool filled = false;
    for (int i = 0; i < int(chat->messages.size()); ++i) {
        const std::optional<TurnRecord> &record = chat->messages.at(i).turn;
        // Only a record with no steps is filled, so steps already recorded are never replaced by
        // fetched ones.
        if (!record || record->runId != runId || !record->steps.isEmpty()) continue;
        const bool stopped = record->state == TurnState::stopped;
        const QJsonArray steps = keptSteps(stopped ? stoppedTurnEvents(*answer) : stepEvents(*answer));
        // With nothing to add, the record stays untouched and the store is not written.
        if (steps.isEmpty()) continue;
        TurnRecord next = *record;
        next.steps = steps;
        chats->setTurn(conversationId, i, next);
        filled = true;
    }
    // The id is compared again because a new turn may have begun during the request; its events
    // must not be filled with those of the old one.
    if (run && stoppedNow(*run, chat->messages) && run->turnRunId == runId && run->events.isEmpty()) {
        run->events = stoppedTurnEvents(*answer);
        filled = filled || !run->events.isEmpty();
    }
    if (filled) {
        m_controller->redraw(conversationId);
        co_return;
    }
    // Stays -1 when no assistant message carries this run id; the steps then have no answer to
    // stand by and are dropped.
    int at = -1;
    for (int i = 0; i < chat->messages.size(); ++i)
        if (chat->messages[i].role == QLatin1String("assistant") && chat->messages[i].runId == runId) {
            at = i;
            break;
        }
    if (at < 0) co_return;
    const QList<LoopEvent> events = stepEvents(*answer);
    if (events.isEmpty()) co_return;
    // Checked again after the wait: if the run has come on screen by another way meanwhile, adding
    // it here would show its steps twice.
    if (drawnRuns(keptTurnsOf(conversationId, chat->messages, run), run).contains(runId)) co_return;
    KeptTurn turn;
    turn.events = events;
    turn.after = at;
    turn.end = TurnEnd::worked;
    turn.runId = runId;
    insertKeptTurn(m_fetched[conversationId], turn);
    m_controller->redraw(conversationId);
}

// The workspace is read before the first wait, so switching conversation while the link opens does
// not change where it is resolved.
QCoro::Task<void> ChatPage::openLink(QString href, QString label)
{
    QPointer<ChatPage> self(this);
    LinkPorts ports;
    ports.fetch = m_ports.fetch;
    ports.opener = m_ports.opener.get();
    // The ports hold a raw pointer to the opener. This copy lives in the coroutine's frame and
    // keeps the opener alive until the link is done, even if the page closes first.
    std::shared_ptr<SystemOpener> keep = m_ports.opener;
    ports.say = [self](const QString &text) {
        if (self) self->snack(text);
    };
    const std::optional<QString> workspace = workspaceOf(m_controller->activeRun());
    co_await openTappedLink(href, label, ports, workspace);
}

void ChatPage::snack(const QString &text, int durationMs)
{
    Notice notice;
    notice.text = text;
    notice.durationMs = durationMs;
    showNotice(m_noticeQueue.add(std::move(notice)));
}

// Unlike a snack() notice, this one carries a label, which makes showNotice() bring up the two
// buttons, and it can outlast its duration while nothing waits behind it.
void ChatPage::offerNotice(const QString &text, const QString &actionLabel, int durationMs,
                           std::function<void()> action)
{
    Notice notice;
    notice.text = text;
    notice.actionLabel = actionLabel;
    notice.durationMs = durationMs;
    notice.action = std::move(action);
    showNotice(m_noticeQueue.add(std::move(notice)));
}

void ChatPage::noticeTimeUp()
{
    // Called from the timer's own callback: that timer is let go later.
    m_firedNoticeTimer = std::move(m_noticeTimer);
    // A notice with an action that nothing waits behind stays as it is.
    if (m_noticeQueue.timeUp() == NoticeQueue::After::stays) return;
    showNotice(NoticeQueue::Added::shown);
}

// Puts the queue's notice on screen when it changed (or its time began again).
void ChatPage::showNotice(NoticeQueue::Added added)
{
    // A notice that waits or was merged changes nothing on screen. Returning before the timer is
    // reset lets the shown notice run out its time, however many others arrive.
    if (added == NoticeQueue::Added::waiting || added == NoticeQueue::Added::merged) return;
    const Notice *notice = m_noticeQueue.shown();
    m_noticeTimer.reset();
    if (!notice) {
        m_snack->hide();
        m_snackAction->hide();
        m_snackDismiss->hide();
        return;
    }
    // Adds the text each time a notice is put up, so one that is put up again appears here again.
    m_notices.append(notice->text);
    m_snack->setText(notice->text);
    if (notice->actionLabel.isEmpty()) {
        m_snackAction->hide();
        m_snackDismiss->hide();
        m_snack->setContentsMargins(14, 10, 14, 10);
    } else {
        m_snackAction->setText(notice->actionLabel);
        // No layout manages the buttons, so they are sized by hand, before their widths go into
        // the label's margin.
        m_snackAction->adjustSize();
        m_snackDismiss->setToolTip(qv::tr(QStringLiteral("dismiss")));
        m_snackDismiss->setAccessibleName(qv::tr(QStringLiteral("dismiss")));
        m_snackDismiss->adjustSize();
        m_snackDismiss->show();
        // Space kept free of text for the buttons. With an action 80 wide and a dismiss button 24
        // wide it is 118; placeSnack() puts the action 108 from the edge, which leaves 10 between
        // text and button. Changing the 14 or the offsets there shifts that gap.
        const int room = m_snackAction->width() + m_snackDismiss->width() + 14;
        if (layoutDirection() == Qt::RightToLeft)
            m_snack->setContentsMargins(room, 10, 14, 10);
        else
            m_snack->setContentsMargins(14, 10, room, 10);
        m_snackAction->show();
    }
    m_snack->show();
    m_snack->raise();
    // Placed last, because the height depends on the text and margins just set and on whether the
    // action button is hidden.
    placeSnack();
    QPointer<ChatPage> self(this);
    m_noticeTimer = m_controller->timers().after(notice->durationMs, [self] {
        if (self) self->noticeTimeUp();
    });
}

void ChatPage::placeSnack()
{
    // At most 560 wide, with 20 free on each side of a narrower page: a page of 500 gives 460, one
    // of 1000 gives 560 starting at x 220.
    const int w = std::min(560, width() - 40);
    // The height follows the wrapped text, but with an action it is at least the button's height
    // plus 12, so a one-line notice does not clip the button.
    const int h = std::max(m_snack->heightForWidth(w), m_snackAction->isHidden() ? 0 : m_snackAction->height() + 12);
    // Over the thread, just above the composer, so the composer's toolbar and its
    // Send and Stop stay in reach while a notice shows.
    int bottom = height() - 24;
    if (m_composer && m_composer->isVisible()) {
        const int composerTop = m_composer->mapTo(this, QPoint(0, 0)).y();
        // In a page 800 high with the composer's top at 700, the label ends at 692 rather than
        // 776. The clamp to 0 below keeps the start of a very tall notice on the page.
        bottom = std::min(bottom, composerTop - 8);
    }
    m_snack->setGeometry((width() - w) / 2, std::max(0, bottom - h), w, h);
    // isHidden() asks for the button's own state; isVisible() would also be false while the page
    // itself is not shown, and the buttons would then be left unplaced.
    if (!m_snackAction->isHidden()) {
        // At the end side: the action, then the dismiss button.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const int dw = m_snackDismiss->width();
        const int aw = m_snackAction->width();
        m_snackDismiss->move(rtl ? 4 : w - dw - 4, (h - m_snackDismiss->height()) / 2);
        m_snackAction->move(rtl ? 4 + dw : w - dw - 4 - aw, (h - m_snackAction->height()) / 2);
    }
}

void ChatPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A hidden label needs no new place here, since showNotice() positions it each time it puts
    // one up.
    if (m_snack->isVisible()) placeSnack();
}

}  // namespace qv
