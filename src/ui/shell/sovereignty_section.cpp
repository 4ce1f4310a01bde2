/*
 * Turns settings clicks and typing into store writes and appliance calls, and redraws from what
 * comes back. In the first section the switches write straight to the store, whose changed signal
 * leads to refresh, while the key id field passes each edit through pinEdited and stores an empty
 * id only after confirmClear has asked. The second section loads its rules once into m_items, and
 * load and remove change m_items, m_error and m_removing before calling redraw, which rebuilds the
 * view from those three. The coroutines can outlive their widget, so each checks a QPointer after
 * its await before touching members.
 */
#include "ui/shell/sovereignty_section.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "present/settings_rules.h"
#include "state/sovereignty_store.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qv {

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// hold an exception, because rethrowing a null one is undefined behaviour.
QString failureWhy(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e.message();
    } catch (...) {
        return describeError(std::current_exception());
    }
}

// --- SovereigntySection ------------------------------------------------------------

SovereigntySection::SovereigntySection(AppContext context, std::shared_ptr<ShellDialogs> dialogs, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_dialogs(std::move(dialogs))
{
    setObjectName(QStringLiteral("sovereignty-section"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_enforce = new SwitchRow(this);
    m_enforce->setObjectName(QStringLiteral("enforce-cap"));
    m_unsigned = new SwitchRow(this);
    m_unsigned->setObjectName(QStringLiteral("allow-unsigned"));
    column->addWidget(m_enforce);
    column->addWidget(m_unsigned);
    column->addSpacing(10);
    m_pinLabel = new FieldLabel(QString(), this);
    column->addWidget(m_pinLabel);
    m_pin = new QLineEdit(this);
    m_pin->setObjectName(QStringLiteral("pinned-keyid"));
    // A key id reads from left to right even when the interface language runs the other way.
    m_pin->setLayoutDirection(Qt::LeftToRight);
    m_pin->setFont(monoFont(13));
    // Made once with the stored id; never refilled afterwards.
    if (m_context.sovereignty) m_pin->setText(m_context.sovereignty->pinnedKeyId());
    column->addWidget(m_pin);
    m_pinBad = new ThemedLabel(QString(), this, ThemedLabel::Tone::fixed);
    m_pinBad->setObjectName(QStringLiteral("pinned-keyid-bad"));
    m_pinBad->setFixedColour(toQColor(rgb(0xD32F2F)));
    m_pinBad->setFont(pageFont(12));
    m_pinBad->setWordWrap(true);
    m_pinBad->hide();
    column->addWidget(m_pinBad);
    column->addSpacing(4);
    m_pinNote = mutedLine(QString(), this, 12);
    column->addWidget(m_pinNote);

    // The handlers look the store up at each toggle and do nothing when the context has none.
    connect(m_enforce->toggle(), &QAbstractButton::toggled, this, [this](bool on) {
        if (m_context.sovereignty) m_context.sovereignty->setEnforceCap(on);
    });
    connect(m_unsigned->toggle(), &QAbstractButton::toggled, this, [this](bool on) {
        if (m_context.sovereignty) m_context.sovereignty->setAllowUnsignedDev(on);
    });
    // Connected after the stored id was put in the field, so filling it does not count as an edit
    // and pinEdited runs only for later changes.
    connect(m_pin, &QLineEdit::textChanged, this, &SovereigntySection::pinEdited);
    if (m_context.sovereignty) connect(m_context.sovereignty, &SovereigntyStore::changed, this, &SovereigntySection::refresh);
    retranslate();
    refresh();
}

// The label holds its text all the time, and only its hidden flag tells whether there is a
// problem. isHidden reads that explicit flag, so the answer is right even while the page itself is
// not on screen, where isVisible would be false.
QString SovereigntySection::pinProblem() const { return m_pinBad->isHidden() ? QString() : m_pinBad->text(); }

void SovereigntySection::refresh()
{
    SovereigntyStore *store = m_context.sovereignty;
    if (!store) return;
    // Copying the store into the switches must not look like a click: without the blockers
    // setChecked would emit toggled and the handlers would write the values back to the store.
    const QSignalBlocker a(m_enforce->toggle());
    const QSignalBlocker b(m_unsigned->toggle());
    m_enforce->toggle()->setChecked(store->enforceCap());
    m_unsigned->toggle()->setChecked(store->allowUnsignedDev());
    // The allowance can change only while tokens are enforced; it shows its value either way.
    m_unsigned->toggle()->setEnabled(store->enforceCap());
}

void SovereigntySection::retranslate()
{
    m_enforce->setTexts(qv::tr(QStringLiteral("enforce_cap")), qv::tr(QStringLiteral("enforce_cap_desc")));
    m_unsigned->setTexts(qv::tr(QStringLiteral("allow_unsigned")), qv::tr(QStringLiteral("allow_unsigned_desc")));
    m_pinLabel->setText(qv::tr(QStringLiteral("pinned_keyid")));
    m_pin->setPlaceholderText(qv::tr(QStringLiteral("pinned_keyid_hint")));
    m_pinNote->setText(qv::tr(QStringLiteral("pinned_keyid_desc")));
    // Setting the text leaves the label hidden or shown as it was.
    m_pinBad->setText(qv::tr(QStringLiteral("pinned_keyid_bad")));
}

void SovereigntySection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Runs on every change of the text and has three outcomes. Blank text, spaces included, may lead
// to the clearing question; a malformed id shows the warning line and leaves the stored pin alone,
// so a half-typed id never replaces a good one; a well-formed id is stored at once, with no save
// button.
void SovereigntySection::pinEdited(const QString &text)
{
    SovereigntyStore *store = m_context.sovereignty;
    if (!store) return;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        m_pinBad->hide();
        // Clearing the pin lowers the protection of every run: asked first.
        if (!store->pinnedKeyId().isEmpty() && !m_asking) detach(confirmClear(), QStringLiteral("clearing the pin"));
        return;
    }
    if (!pinnedKeyIdWellFormed(trimmed)) {
        m_pinBad->show();
        return;
    }
    m_pinBad->hide();
    store->setPinnedKeyId(text);
}

// Asks before the pin is emptied and applies the answer only if the field is still blank by then.
// The dialogs object must exist, as it is used unchecked.
QCoro::Task<void> SovereigntySection::confirmClear()
{
    QPointer<SovereigntySection> self(this);
    // This copy keeps the dialogs alive while the question is open, even if the section is
    // destroyed meanwhile.
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    // Set before the await, so that typing a space into the blank field while the question is open
    // does not open a second one.
    m_asking = true;
    PageQuestion ask{qv::tr(QStringLiteral("pinned_keyid_clear_q")), qv::tr(QStringLiteral("pinned_keyid_clear_body")),
                   qv::tr(QStringLiteral("remove")), true};
    const bool yes = co_await dialogs->confirm(this, ask);
    if (!self) co_return;
    // Reset ahead of all the exits below, so that emptying the field later can ask again.
    m_asking = false;
    SovereigntyStore *store = m_context.sovereignty;
    // The user typed on meanwhile: the field decides again.
    if (!store || !m_pin->text().trimmed().isEmpty()) {
        pinEdited(m_pin->text());
        co_return;
    }
    if (yes) {
        store->setPinnedKeyId(QString());
    } else {
        // Puts the kept id back after a refusal; with signals blocked this does not go through
        // pinEdited as a new edit.
        const QSignalBlocker block(m_pin);
        m_pin->setText(store->pinnedKeyId());
    }
}

// --- AutoAllowancesSection ---------------------------------------------------------

AutoAllowancesSection::AutoAllowancesSection(AppContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context))
{
    setObjectName(QStringLiteral("auto-allowances-section"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_description = mutedLine(QString(), this);
    column->addWidget(m_description);
    column->addSpacing(12);
    m_errorLine = new ThemedLabel(QString(), this, ThemedLabel::Tone::fixed);
    m_errorLine->setObjectName(QStringLiteral("auto-allowances-error"));
    m_errorLine->setFixedColour(toQColor(rgb(0xE5484D)));
    m_errorLine->setFont(pageFont(12.5));
    m_errorLine->setWordWrap(true);
    m_errorLine->setContentsMargins(0, 0, 0, 8);
    column->addWidget(m_errorLine);
    m_ring = new ProgressRing(13, 2, this);
    column->addWidget(m_ring);
    m_none = mutedLine(QString(), this);
    m_none->setObjectName(QStringLiteral("auto-allowances-none"));
    column->addWidget(m_none);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    column->addLayout(m_rows);
    m_description->setText(qv::tr(QStringLiteral("auto_allowances_desc")));
    // Draws the waiting state first: with neither items nor an error, the ring shows until load
    // has an outcome.
    redraw();
    detach(load(), QStringLiteral("loading the always-allow rules"));
}

QWidget *AutoAllowancesSection::rowFor(const QString &id) const
{
    for (QWidget *w : m_rowWidgets)
        if (w->objectName() == QStringLiteral("auto-allowance:") + id) return w;
    return nullptr;
}

bool AutoAllowancesSection::loading() const { return !m_ring->isHidden(); }
QString AutoAllowancesSection::emptyLine() const { return m_none->isHidden() ? QString() : m_none->text(); }

void AutoAllowancesSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_description->setText(qv::tr(QStringLiteral("auto_allowances_desc")));
        redraw();
    }
    QWidget::changeEvent(event);
}

// Fetches the whole list. A failure leaves m_items as it was, so after a failed first load the
// error line shows without the ring or the "none" line.
QCoro::Task<void> AutoAllowancesSection::load()
{
    QPointer<AutoAllowancesSection> self(this);
    ApiClient *api = m_context.api;
    if (!api) co_return;
    try {
        // The result goes into a local first, because the section may be gone when the await
        // resumes and m_items may be written only after the check.
        QList<QJsonObject> items = co_await api->listAutoAllowances();
        if (!self) co_return;
        m_items = std::move(items);
        m_error.reset();
    } catch (...) {
        if (!self) co_return;
        m_error = failureWhy(std::current_exception());
    }
    redraw();
}

// Takes the id by value, so the coroutine owns its copy and does not depend on the row whose
// button started it.
QCoro::Task<void> AutoAllowancesSection::remove(QString id)
{
    QPointer<AutoAllowancesSection> self(this);
    ApiClient *api = m_context.api;
    if (!api || m_removing.contains(id)) co_return;
    // Marks the rule before the await: redraw then disables its button, and a second call for the
    // same id returns early.
    m_removing.insert(id);
    redraw();
    try {
        co_await api->removeAutoAllowance(id);
        if (!self) co_return;
        // Drops the rule from the local list only once the call has succeeded, without loading
        // again. On failure the row stays, and its button is enabled again below.
        if (m_items) m_items = withoutAutoAllowance(*m_items, id);
    } catch (...) {
        if (!self) co_return;
        m_error = failureWhy(std::current_exception());
    }
    m_removing.remove(id);
    redraw();
}

// Brings all widgets in line with the members, reusing rows that still have a rule. Language
// changes come through here too, so every translated text of a row is set on each pass.
void AutoAllowancesSection::redraw()
{
    m_errorLine->setVisible(m_error.has_value());
    if (m_error) m_errorLine->setText(qv::tr(QStringLiteral("auto_allowances_failed"), {{QStringLiteral("why"), *m_error}}));
    m_ring->setVisible(!m_items && !m_error);
    m_none->setVisible(m_items && m_items->isEmpty());
    m_none->setText(qv::tr(QStringLiteral("auto_allowances_none")));

    // Rows are matched by their rule's id across redraws.
    QHash<QString, QWidget *> old;
    // Starts with every shown row in old; each rule takes its own row out, and what remains has no
    // rule any more. With rows A and B and only rule A left, A is taken and reused while B is
    // deleted at the end. Emptying the layout deletes just its items, not the row widgets.
    for (QWidget *w : m_rowWidgets) old.insert(w->objectName(), w);
    m_rowWidgets.clear();
    while (QLayoutItem *item = m_rows->takeAt(0)) delete item;
    for (const QJsonObject &rule : m_items.value_or(QList<QJsonObject>())) {
        const QString id = autoAllowanceId(rule);
        const QString key = QStringLiteral("auto-allowance:") + id;
        QWidget *row = old.take(key);
        if (!row || m_rowWidgets.contains(row)) {
            row = new QWidget(this);
            row->setObjectName(key);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 5, 0, 5);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *title = new ThemedLabel(QString(), row);
            title->setObjectName(QStringLiteral("rule-title"));
            title->setFont(pageFont(13, 600));
            title->setWordWrap(true);
            auto *folder = new ThemedLabel(QString(), row, ThemedLabel::Tone::muted);
            folder->setObjectName(QStringLiteral("rule-workspace"));
            folder->setFont(pageMonoFont(11.5));
            folder->setLayoutDirection(Qt::LeftToRight);
            texts->addWidget(title);
            texts->addWidget(folder);
            line->addLayout(texts, 1);
            auto *removeButton = new QPushButton(row);
            removeButton->setObjectName(QStringLiteral("rule-remove"));
            removeButton->setFlat(true);
            // Inside a dialog an auto-default button could be pressed by the Enter key, which must
            // not remove a rule.
            removeButton->setAutoDefault(false);
            removeButton->setCursor(Qt::PointingHandCursor);
            // Qt reads eight hex digits as alpha first, so the disabled colour is the same blue at
            // 0x88, that is 136 of 255 or about 53 percent.
            removeButton->setStyleSheet(QStringLiteral("QPushButton { color: #2563EB; border: none; padding: 4px 8px; }"
                                                       "QPushButton:disabled { color: #882563EB; }"));
            line->addWidget(removeButton, 0, Qt::AlignVCenter);
            QPointer<AutoAllowancesSection> self(this);
            connect(removeButton, &QPushButton::clicked, this, [self, id] {
                if (self) detach(self->remove(id), QStringLiteral("removing an always-allow rule"));
            });
        }
        // New and reused rows are filled by the same code, which finds the parts by object name;
        // these names must match the ones given at creation, as the results are used unchecked.
        auto *title = row->findChild<ThemedLabel *>(QStringLiteral("rule-title"));
        title->setText(autoAllowanceTitle(rule));
        auto *folder = row->findChild<ThemedLabel *>(QStringLiteral("rule-workspace"));
        const QString ws = autoAllowanceWorkspace(rule);
        // Cut in the middle at 560 pixels, so both ends of a long path stay readable; the tooltip
        // carries the whole path, escaped so that tag-like characters are not taken as markup.
        folder->setText(folder->fontMetrics().elidedText(ws, Qt::ElideMiddle, 560));
        folder->setToolTip(ws.toHtmlEscaped());
        auto *removeButton = row->findChild<QPushButton *>(QStringLiteral("rule-remove"));
        removeButton->setText(qv::tr(QStringLiteral("remove")));
        removeButton->setEnabled(!m_removing.contains(id));
        m_rowWidgets.append(row);
        m_rows->addWidget(row);
        row->show();
    }
    qDeleteAll(old);
}

}  // namespace qv
