#pragma once
// The painted parts of an output card.

#include "present/run_cards.h"

#include <QImage>
#include <QWidget>

namespace qv {

class OutputCard;

class OutputCardHeader : public QWidget {
    Q_OBJECT
public:
    explicit OutputCardHeader(OutputCard *card);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {80, sizeHint().height()}; }

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    OutputCard *m_card;
};

// The edit preview: one row per line, "-" rows red and "+" rows green, as wide
// as the widest line.
class DiffBody : public QWidget {
    Q_OBJECT
public:
    explicit DiffBody(QWidget *parent = nullptr);
    void setLines(const QList<DiffLine> &lines);
    const QList<DiffLine> &lines() const { return m_lines; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<DiffLine> m_lines;
    int m_width = 0;
};

class CardImage : public QWidget {
    Q_OBJECT
public:
    explicit CardImage(QWidget *parent = nullptr);
    // The picture as decoded for drawing, and the size it declares (its layout
    // follows that); spent: none could be decoded for the window's budget, and a
    // placeholder stands in its place.
    void setImage(const QImage &image, QSize natural = {}, bool spent = false);
    const QImage &image() const { return m_image; }
    bool showsPlaceholder() const { return m_spent; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    // The picture decoded for it has been set (a null one when it could not be read).
    void decoded();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize shownSize() const;
    QImage m_image;
    QSize m_natural;
    bool m_spent = false;
};

}  // namespace qv
