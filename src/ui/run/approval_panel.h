#pragma once
// The card of a held approval: what is held and why, one row per pending call with
// Reject and Approve, Approve all, Always Allow when offered, and Send. Decisions go
// back to the chat page through two callbacks (and the matching signals); posting
// them is the page's work.
//
// Nothing the user approves is hidden: where a row's label or argument line is
// clamped or cut, or the label shows only the file name, the row has an expand
// control that shows the whole call (every argument, the full command and path)
// as selectable text with a copy button, and the label's tooltip holds it too.
// Commands, paths and arguments are laid out left to right in every window, with
// control and bidirectional characters shown as visible marks.
//
// The panel is updated in place: setInputs keeps the decisions and each row's
// expanded state.

#include "core/models.h"

#include <QAbstractButton>
#include <QMap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qv {

class AnswerMarkdown;
class ClampedText;
class Clock;
class CopyAnswerButton;
class PanelButton;
class GlyphView;
class PanelText;

// Call key → true (approve) or false (reject).
using ApprovalDecisions = QMap<QString, bool>;

// A pill: the label, and when selected a 1.2-pixel border in the colour over a 14 %
// tint of it; else a muted label on the theme border. A tap emits clicked().
class ApprovalChoice : public QAbstractButton {
    Q_OBJECT
public:
    ApprovalChoice(QString label, QColor colour, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return isChecked(); }
    void setLabel(const QString &label);
    QColor colour() const { return m_colour; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}
    void focusInEvent(QFocusEvent *event) override;

private:
    QColor m_colour;
    bool m_keyboardFocus = false;
};

// The expand control of a call row: a chevron that turns when the row is open.
class ExpandToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit ExpandToggle(QWidget *parent = nullptr);
    void setOpen(bool open);
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void refreshTexts();
    bool m_open = false;
    bool m_keyboardFocus = false;
};

// One pending call.
class ApprovalCallRow : public QWidget {
    Q_OBJECT
public:
    // clock: the copy button's feedback runs on it.
    ApprovalCallRow(Clock &clock, const PendingApproval &approval, PendingCall call, QWidget *parent = nullptr);

    void setInputs(const PendingApproval &approval, const PendingCall &call, std::optional<bool> decision,
                   bool busy);
    const PendingCall &call() const { return m_call; }
    QString key() const;
    std::optional<bool> decision() const { return m_decision; }

    bool canExpand() const;
    bool isExpanded() const { return m_expanded; }
    // As a tap on the label area or the expand control does.
    void toggleExpanded();

    // The parts, for tests and the chat page's focus handling.
    ClampedText *labelView() const { return m_label; }
    ClampedText *detailLine() const { return m_detail; }  // schedule words or arguments
    QString reasonText() const;                           // empty when no line
    bool showsAdminBadge() const;
    ApprovalChoice *rejectChoice() const { return m_reject; }
    ApprovalChoice *approveChoice() const { return m_approve; }
    ExpandToggle *expandToggle() const { return m_toggle; }
    PanelText *fullView() const { return m_full; }          // the whole call, while expanded
    CopyAnswerButton *copyButton() const { return m_copy; }
    PanelText *contentView() const { return m_content; }    // a file edit's content, while expanded
    PanelText *requestView() const { return m_request; }    // a schedule's request
    AnswerMarkdown *planView() const { return m_plan; }

Q_SIGNALS:
    void decided(bool approve);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void refreshExpand();

    PendingCall m_call;
    std::optional<bool> m_decision;
    bool m_busy = false;
    bool m_expanded = false;
    QString m_reason;
    bool m_badge = false;

    QWidget *m_labelArea;
    GlyphView *m_icon;
    ClampedText *m_label;
    ExpandToggle *m_toggle;
    QLabel *m_badgeLabel;
    ClampedText *m_detail;
    QLabel *m_reasonLabel;
    ApprovalChoice *m_reject;
    ApprovalChoice *m_approve;
    QWidget *m_fullPart;
    PanelText *m_full;
    CopyAnswerButton *m_copy;
    PanelText *m_content;
    QLabel *m_contentCut;
    PanelText *m_request;
    AnswerMarkdown *m_plan = nullptr;
    QWidget *m_planScroll = nullptr;
};

class ApprovalPanel : public QWidget {
    Q_OBJECT
public:
    // clock: the rows' copy feedback runs on it.
    ApprovalPanel(Clock &clock, PendingApproval approval, bool busy, std::optional<ApprovalDecisions> keptDecisions,
                  std::optional<QStringList> keptAlways, std::optional<QString> error, QWidget *parent = nullptr);

    // "approval:" + the approval id: the chat page's key of this panel.
    static QString keyFor(const PendingApproval &approval);
    QString key() const { return keyFor(m_approval); }

    // New inputs from the chat page; the decisions and what is expanded stay.
    void setInputs(const PendingApproval &approval, bool busy, std::optional<QString> error,
                   std::optional<QStringList> keptAlways);

    const PendingApproval &approval() const { return m_approval; }
    const ApprovalDecisions &decisions() const { return m_decisions; }
    bool busy() const { return m_busy; }

    // The controls' actions, as their taps do.
    void approveAll();
    void alwaysAllow();
    void send();

    // The parts, for tests and the chat page's focus handling.
    QList<ApprovalCallRow *> rows() const { return m_rows; }
    PanelButton *approveAllButton() const { return m_approveAll; }
    PanelButton *alwaysButton() const { return m_always; }
    PanelButton *sendButton() const { return m_send; }
    QString titleText() const;
    QString hintText() const;
    QString alwaysHintText() const;  // empty when always-allow is not offered
    QString errorText() const;       // empty when no error is shown

Q_SIGNALS:
    // Send, with every call decided and no call to allow always.
    void submitted(const ApprovalDecisions &decisions, const QStringList &alwaysKeys);
    // "Always allow", or Send with calls to allow always (alwaysKeys).
    void alwaysAsked(const ApprovalDecisions &decisions, const QStringList &alwaysKeys);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuildRows();
    void decide(const QString &key, bool approve);
    bool everyCallDecided() const;
    QStringList pendingKeys() const;
    void refresh();

    Clock &m_clock;
    PendingApproval m_approval;
    bool m_busy;
    ApprovalDecisions m_decisions;
    QStringList m_keptAlways;
    std::optional<QString> m_error;

    GlyphView *m_hand;
    QLabel *m_title;
    ClampedText *m_hint;
    PanelButton *m_approveAll;
    QVBoxLayout *m_rowsLayout;
    QList<ApprovalCallRow *> m_rows;
    QLabel *m_errorLabel;
    QWidget *m_footer;
    QLabel *m_alwaysHint;
    PanelButton *m_always;
    PanelButton *m_send;
};

}  // namespace qv
