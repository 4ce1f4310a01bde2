#pragma once
// The card of a question the agent asks: the question, one row per option (radio
// marks for one answer, check boxes for several), a field for an answer of the
// user's own and Send. The reply goes to the chat page, which posts it; while it
// posts, the page passes busy (read-only) and, after a failed post, the error and
// the reply to start from.
//
// The panel is updated in place: setInputs keeps the picks and the typed text.

#include "core/models.h"
#include "present/question_reply.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qv {

class ClampedText;
class PanelButton;
class PanelText;
class TypedDirection;

// One option: a radio mark or check box, the label and its description. A tap
// emits clicked(); the panel decides what is picked.
class QuestionOptionRow : public QAbstractButton {
    Q_OBJECT
public:
    QuestionOptionRow(QuestionOption option, bool multiSelect, QWidget *parent = nullptr);

    void setOption(const QuestionOption &option, bool multiSelect);
    const QuestionOption &option() const { return m_option; }
    bool multiSelect() const { return m_multi; }
    // "question-option:" + label.
    QString key() const;
    void setPicked(bool picked);
    bool picked() const { return isChecked(); }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    void focusInEvent(QFocusEvent *event) override;

private:
    void refresh();
    bool m_keyboardFocus = false;

    QuestionOption m_option;
    bool m_multi;
    ClampedText *m_label;
    ClampedText *m_description;
};

// The own-answer field: one to four lines; Enter sends, Shift+Enter starts a new line.
class QuestionAnswerField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit QuestionAnswerField(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void restyle();
    int lineCount() const;
};

class QuestionPanel : public QWidget {
    Q_OBJECT
public:
    QuestionPanel(PendingQuestion question, bool busy, std::optional<QString> error,
                  std::optional<QuestionReply> keptReply, QWidget *parent = nullptr);
    ~QuestionPanel() override;

    // "question:" + the question's request id: the chat page's key of this panel.
    static QString keyFor(const PendingQuestion &question);
    QString key() const { return keyFor(m_question); }

    // New inputs from the chat page; the picks and the typed text stay.
    void setInputs(const PendingQuestion &question, bool busy, std::optional<QString> error);

    const PendingQuestion &question() const { return m_question; }
    bool busy() const { return m_busy; }
    QStringList picked() const { return m_picked; }
    QString otherText() const;
    // The reply the current input makes, or none.
    std::optional<QuestionReply> currentReply() const;

    // The parts, for the chat page's focus handling and for tests.
    QList<QuestionOptionRow *> optionRows() const { return m_rows; }
    QuestionAnswerField *otherField() const { return m_field; }
    PanelButton *sendButton() const { return m_send; }
    QString headerText() const;
    QString errorText() const;  // empty when no error is shown

Q_SIGNALS:
    // The reply, on Send.
    void answered(const QuestionReply &reply);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuildRows();
    void tapped(const QString &label);
    void typed();
    void send();
    void refresh();

    PendingQuestion m_question;
    bool m_busy;
    std::optional<QString> m_error;
    QStringList m_picked;

    QLabel *m_header;
    PanelText *m_text;
    QVBoxLayout *m_rowsLayout;
    QList<QuestionOptionRow *> m_rows;
    QuestionAnswerField *m_field;
    TypedDirection *m_fieldDirection = nullptr;
    PanelButton *m_send;
    QLabel *m_errorLabel;
};

}  // namespace qv
