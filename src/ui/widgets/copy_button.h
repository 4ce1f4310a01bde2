#pragma once
// The small copy buttons: a 15-point icon with 5 points of space and corners
// rounded by 6, showing a copy symbol, or a green check mark while "copied".
// CopyAnswerButton copies a whole text (an answer's markdown, the report, a call);
// CodeCopyButton copies one code block.

#include <QAbstractButton>
#include <QColor>
#include <QCoroTask>
#include <QString>

namespace qv {

class Clock;

class CopyIconButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CopyIconButton(QWidget *parent = nullptr);

    bool copied() const { return m_copied; }
    QSize sizeHint() const override { return {25, 25}; }

Q_SIGNALS:
    void copiedChanged(bool copied);

protected:
    void setCopied(bool copied);
    // The copy symbol's colour, read at paint time.
    virtual QColor symbolColour() const = 0;
    virtual QString tooltipKey(bool copied) const = 0;
    void refreshTooltip();
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool m_copied = false;
    bool m_hover = false;
};

// Copies a whole text. Each tap shows the check mark until 1,400 ms after the
// last tap, timed on the clock it is given. tooltipKey: the text key of the
// tooltip before a copy ("copied" after one).
class CopyAnswerButton : public CopyIconButton {
    Q_OBJECT
public:
    CopyAnswerButton(Clock &clock, QString text, QString tooltipKey, QWidget *parent = nullptr);
    void setText(const QString &text) { m_text = text; }
    QString text() const { return m_text; }

protected:
    QColor symbolColour() const override;
    QString tooltipKey(bool copied) const override;

private:
    void copy();
    QCoro::Task<void> resetAfter(int generation);
    Clock &m_clock;
    QString m_text;
    QString m_tooltipKey;
    int m_generation = 0;
};

// Copies one code block. The reset 1,400 ms after a copy cannot be cancelled:
// a second copy within that time is cleared by the first one's reset.
class CodeCopyButton : public CopyIconButton {
    Q_OBJECT
public:
    explicit CodeCopyButton(QString code, QWidget *parent = nullptr);
    QString code() const { return m_code; }

protected:
    QColor symbolColour() const override;
    QString tooltipKey(bool copied) const override;

private:
    void copy();
    QString m_code;
};

inline constexpr int kCopyFeedbackMs = 1400;

}  // namespace qv
