#pragma once
// The login page's controls, painted by themselves in the theme's colours: filled
// fields with rounded corners (a ring in the primary colour while focused), the
// filled main button, flat text buttons and rounded notice boxes. They take no
// style sheet, so the page stands on the client's style alone.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qv {

// A text field on the field fill, 14 px inside.
class FilledField : public QLineEdit {
public:
    explicit FilledField(QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A drop-down on the field fill, 12 px by 14 px inside, its list under it.
class FilledChoice : public QComboBox {
public:
    explicit FilledChoice(QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect arrowRect() const;
};

// The main button: filled with the primary colour (lighter under the pointer and
// while disabled), its text in semibold.
class FilledButton : public QPushButton {
public:
    explicit FilledButton(QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Under the pointer since it last moved onto the button.
    bool m_hovered = false;
};

// A flat button of text in the primary colour (muted while disabled), underlined
// under the pointer.
class TextButton : public QPushButton {
public:
    explicit TextButton(QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_hovered = false;
};

// A label on a rounded tinted box, 10 px by 12 px inside.
class NoticeLabel : public QLabel {
public:
    NoticeLabel(QColor text, QColor fill, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
};

}  // namespace qv
