#pragma once
// The small copy buttons: a 15-point icon with 5 points of space and corners
// rounded by 6, showing a copy symbol, or a green check mark while "copied".
// CopyAnswerButton copies a whole answer's markdown; CodeCopyButton copies one
// code block.

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QTimer>

#include <functional>

namespace qv {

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

// Copies the answer's markdown source. Each tap shows the check mark until
// 1,400 ms after the last tap.
class CopyAnswerButton : public CopyIconButton {
    Q_OBJECT
public:
    explicit CopyAnswerButton(QString text, QWidget *parent = nullptr);
    void setText(const QString &text) { m_text = text; }
    QString text() const { return m_text; }

protected:
    QColor symbolColour() const override;
    QString tooltipKey(bool copied) const override;

private:
    void copy();
    QString m_text;
    QTimer m_reset;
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
