/*
 * Builds two status lines, each a group of sign and text followed by its buttons in a WrapLayout.
 * The constructors create and connect the widgets once, then call set(), which refreshes texts,
 * visibility and enabled state on those same widgets. RideOutLine chooses its look from the
 * alternative held in m_view. Its replay button also needs the prompt and flag from setRunAgain(),
 * so both setters end up in showRunAgain() and may be called in either order. Presses are passed
 * on as signals and leave the line itself unchanged.
 */
#include "ui/run/run_markers.h"

#include "i18n/tr.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/wrap_layout.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>

#include <variant>

namespace qv {

namespace {

// A sign and its text side by side, as one item of the wrapping line.
QWidget *signedText(QWidget *parent, const QList<QWidget *> &signs, ThemedText *text)
{
    // The group becomes the parent of the signs and the text, so callers can create them without
    // one and they are deleted along with the group.
    auto *group = new QWidget(parent);
    auto *row = new QHBoxLayout(group);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (QWidget *sign : signs) {
        sign->setParent(group);
        row->addWidget(sign, 0, Qt::AlignVCenter);
    }
    text->setParent(group);
    row->addWidget(text, 1, Qt::AlignVCenter);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Marks the height as dependent on the width, since a text that wraps gets taller as the line
    // narrows.
    policy.setHeightForWidth(true);
    group->setSizePolicy(policy);
    return group;
}

QSizePolicy lineSizePolicy()
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    return policy;
}

}  // namespace

// --- StoppedMarker ----------------------------------------------------------------

StoppedMarker::StoppedMarker(std::optional<QString> prompt, bool canRunAgain, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new WrapLayout(this, 10, 6);
    layout->setContentsMargins(0, 6, 0, 6);
    auto *icon = new GlyphView(Glyph::stopCircle, 16, mutedColour());
    m_label = new ThemedText(mutedColour(), uiFont(13));
    m_label->setWordWrap(false);
    layout->addWidget(signedText(this, {icon}, m_label));
    m_button = new OutlinedButton(Glyph::replay, QString(), this);
    layout->addWidget(m_button);
    connect(m_button, &QAbstractButton::clicked, this, &StoppedMarker::runAgainRequested);
    setSizePolicy(lineSizePolicy());
    set(std::move(prompt), canRunAgain);
}

void StoppedMarker::set(std::optional<QString> prompt, bool canRunAgain)
{
    m_label->setText(qv::tr(QStringLiteral("run_stopped")));
    m_button->setText(qv::tr(QStringLiteral("run_again")));
    m_button->setEnabled(canRunAgain);
    m_tooltip = prompt ? tooltipCut(*prompt) : QString();
    m_button->setToolTip(plainTooltip(m_tooltip));
    // The test is for a prompt being present, not for its content: an empty string still shows the
    // button, while nullopt hides it even if canRunAgain is true.
    m_button->setVisible(prompt.has_value());
    m_button->updateGeometry();
    updateGeometry();
}

QString StoppedMarker::labelText() const { return m_label->text(); }

// --- RideOutLine ------------------------------------------------------------------

RideOutLine::RideOutLine(RideOutView view, bool canResume, QWidget *parent)
    : QWidget(parent), m_view(view)
{
    auto *layout = new WrapLayout(this, 10, 6);
    layout->setContentsMargins(0, 6, 0, 6);
    m_spinner = QuietSpinner::muted(12, 1.6);
    m_icon = new GlyphView(Glyph::infoCircle, 16, mutedColour());
    m_text = new ThemedText(mutedColour(), uiFont(13));
    layout->addWidget(signedText(this, {m_spinner, m_icon}, m_text));
    m_button = new OutlinedButton(Glyph::playFilled, QString(), this);
    layout->addWidget(m_button);
    connect(m_button, &QAbstractButton::clicked, this, &RideOutLine::resumeRequested);
    m_again = new OutlinedButton(Glyph::replay, QString(), this);
    m_again->setObjectName(QStringLiteral("ride-out-run-again"));
    layout->addWidget(m_again);
    connect(m_again, &QAbstractButton::clicked, this, &RideOutLine::runAgainRequested);
    setSizePolicy(lineSizePolicy());
    set(std::move(view), canResume);
}

void RideOutLine::setRunAgain(std::optional<QString> prompt, bool canRunAgain)
{
    m_prompt = std::move(prompt);
    // Kept because set() brings only the view: a later change to an ended state must still know
    // whether the request can be sent again.
    m_canRunAgain = canRunAgain;
    showRunAgain();
    updateGeometry();
}

void RideOutLine::showRunAgain()
{
    // The ends whose text asks the user to send the request again.
    const auto *ended = std::get_if<RideOutEnded>(&m_view);
    // The pointer is null for a view that is not an end, so it is tested before the reason is
    // read. Other reasons leave the button hidden.
    const bool asks = ended && (ended->reason == GiveUp::timeout || ended->reason == GiveUp::failed ||
                                ended->reason == GiveUp::lost || ended->reason == GiveUp::noAnswer ||
                                ended->reason == GiveUp::neverSent);
    m_again->setText(qv::tr(QStringLiteral("run_again")));
    m_again->setToolTip(m_prompt ? plainTooltip(tooltipCut(*m_prompt)) : QString());
    // Both parts are needed: a timeout without a prompt shows no button, and neither does an offer
    // with one.
    m_again->setVisible(asks && m_prompt.has_value());
    m_again->setEnabled(m_canRunAgain);
    m_again->updateGeometry();
}

void RideOutLine::set(RideOutView view, bool canResume)
{
    // Stored before anything else, as the checks below and showRunAgain() read m_view rather than
    // the argument.
    m_view = std::move(view);
    const bool spinning = std::holds_alternative<RideOutWaiting>(m_view) ||
                          std::holds_alternative<RideOutResuming>(m_view) ||
                          std::holds_alternative<RideOutModelWait>(m_view);
    const bool offer = std::holds_alternative<RideOutOffer>(m_view);
    // Spinner and icon share the place before the text, and one of them shows at a time. Hiding
    // the spinner also stops its timer.
    m_spinner->setVisible(spinning);
    m_icon->setVisible(!spinning);
    m_icon->setGlyph(offer ? Glyph::pausedCircle : Glyph::infoCircle);
    m_text->setText(qv::tr(rideOutKey(m_view).value_or(QString())));
    m_button->setText(qv::tr(kRideOutResumeKey));
    m_button->setVisible(offer);
    m_button->setEnabled(canResume);
    m_button->updateGeometry();
    showRunAgain();
    updateGeometry();
}

QString RideOutLine::text() const { return m_text->text(); }
// isHidden() reflects the widget's own flag, so the answer holds even before the window is on
// screen; isVisible() would be false until all the parents are shown.
bool RideOutLine::showsSpinner() const { return !m_spinner->isHidden(); }
std::optional<Glyph> RideOutLine::icon() const
{
    if (m_icon->isHidden()) return std::nullopt;
    return m_icon->glyph();
}

}  // namespace qv
