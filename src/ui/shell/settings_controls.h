#pragma once
// Controls of the settings page: the on/off switch, the segmented selector of the
// theme and language choices, the switch row with its title and description, and
// the small progress ring.

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

enum class Glyph;
class ThemedLabel;

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A row flush with the card's edges: the title (13.5 px, 600) over its description
// (12.5 px, muted), the switch at the end.
class SwitchRow : public QWidget {
    Q_OBJECT
public:
    explicit SwitchRow(QWidget *parent = nullptr);
    void setTexts(const QString &title, const QString &description);
    ToggleSwitch *toggle() const { return m_switch; }

private:
    ThemedLabel *m_title;
    ThemedLabel *m_description;
    ToggleSwitch *m_switch;
};

// A rounded box (the hover fill, 4 px inside) of equal segments; the selected one
// is filled with the page background and framed in the accent colour.
class SegmentedSelector : public QWidget {
    Q_OBJECT
public:
    struct Segment {
        QString value;
        QString label;
        std::optional<Glyph> glyph;  // above the label when given
    };
    explicit SegmentedSelector(QWidget *parent = nullptr);
    void setSegments(QList<Segment> segments);
    void setLabels(const QStringList &labels);
    void setSelected(const QString &value);
    QString selected() const { return m_selected; }
    QStringList labels() const;
    // The segment's rectangle, for tests and clicks.
    QRect segmentRect(int index) const;
    QSize sizeHint() const override;

Q_SIGNALS:
    void picked(const QString &value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QList<Segment> m_segments;
    QString m_selected;
};

// A small spinning ring (13 px, stroke 2 by default).
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(int size = 13, qreal stroke = 2, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    qreal m_stroke;
    int m_angle = 0;
    int m_timer = 0;
};

}  // namespace qv
