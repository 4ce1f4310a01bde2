#pragma once
// The product's wordmark: the logo mark and the name, drawn in white on the dark
// theme and in the dark ink otherwise, 1.15 times the requested height.

#include <QWidget>

namespace qv {

class BrandWordmark : public QWidget {
    Q_OBJECT
public:
    explicit BrandWordmark(int requestedHeight, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Whether the white picture is the one in use (the dark theme).
    bool drawsWhite() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal pictureHeight() const { return m_requested * 1.15; }
    int m_requested;
};

}  // namespace qv
