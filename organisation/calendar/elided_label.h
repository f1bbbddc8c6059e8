#pragma once

#include <QLabel>
#include <QString>

namespace quendal::calendar {

// A one-line label that keeps its full text (also as tooltip) and shows it
// cut with "…" to the width it actually gets; it asks for no width of its own.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

} // namespace quendal::calendar
