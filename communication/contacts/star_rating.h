#pragma once

#include <QVariant>
#include <QWidget>

#include <array>

class QToolButton;

namespace quendal {

// 0 to 5 stars; clicking the star of the current value clears it.
class StarRating : public QWidget {
    Q_OBJECT
public:
    explicit StarRating(QWidget* parent = nullptr);

    int value() const { return value_; }
    // Clamped to 0 … 5; anything unreadable gives 0.
    void set_value(const QVariant& value);
    QToolButton* star(int n) const { return stars_.at(std::size_t(n - 1)); }

Q_SIGNALS:
    void changed(int value);

private:
    void clicked(int n);
    void paint();

    std::array<QToolButton*, 5> stars_{};
    int value_ = 0;
};

} // namespace quendal
