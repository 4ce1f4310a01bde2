#pragma once
// A small indeterminate circular progress indicator: an arc that turns and breathes,
// repainted on its own while it is visible, hidden from accessibility tools.

#include <QColor>
#include <QElapsedTimer>
#include <QWidget>

#include <optional>

class QTimer;

namespace qv {

class QuietSpinner : public QWidget {
    Q_OBJECT
public:
    // Without a colour the theme's text colour is used.
    explicit QuietSpinner(qreal size, qreal strokeWidth, std::optional<QColor> color = std::nullopt,
                          QWidget *parent = nullptr);
    // A spinner in the theme's muted colour, read at paint time.
    static QuietSpinner *muted(qreal size, qreal strokeWidth, QWidget *parent = nullptr);

    qreal spinnerSize() const { return m_size; }
    qreal strokeWidth() const { return m_stroke; }
    QSize sizeHint() const override;
    bool animating() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor colour() const;

    qreal m_size;
    qreal m_stroke;
    std::optional<QColor> m_color;
    bool m_muted = false;
    QTimer *m_timer;
    QElapsedTimer m_started;
};

}  // namespace qv
