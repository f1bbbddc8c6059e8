#pragma once

#include "core/shell/card_look.h"

#include <QImage>
#include <QList>
#include <QPixmap>

class QLabel;
class QTimer;

namespace quendal {

// Shown while the main window is built: the card with product name, version,
// logo, a status line and a spinner (next sign every 500 ms,
// interval "loading.spinner").
class LoadingScreen : public CardDialog {
    Q_OBJECT
public:
    explicit LoadingScreen(QWidget* parent = nullptr);

    void set_status(const QString& text);
    QString status() const;
    QString spinner() const;
    bool spinning() const;

    // The ten spinner signs in their order.
    static const QString& signs();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void done(int result) override;

private:
    void step();

    QLabel* status_ = nullptr;
    QLabel* spinner_ = nullptr;
    QTimer* timer_ = nullptr;
    int next_ = 1;
    // The shadow's bands above, below, left and right of the card, made for
    // its size and pixel ratio.
    QList<QImage> shadow_;
    QSize shadow_card_;
    qreal shadow_ratio_ = 0;

};

} // namespace quendal
