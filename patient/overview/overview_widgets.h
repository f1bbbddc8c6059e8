#pragma once

#include <QGroupBox>
#include <QJsonObject>
#include <QLabel>
#include <QString>

namespace quendal::overview {

// One line for a medication: the product, else the name, with the name in
// round brackets when the product does not contain it; then strength, form
// and dosage, empty parts left out.
QString med_text(const QJsonObject& item);

} // namespace quendal::overview

namespace quendal {

// A word-wrapping label that keeps its minimum height at what its text
// needs at its width, so wrapped lines never overlap in fixed-width boxes.
class WrapLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrapLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
};

// Wraps a box in a group box of fixed width that grows with its content;
// with a background or border colour it gets that background, a 1 px
// border, radius 12 px and padding 10 px.
QGroupBox* card(QWidget* box, int width = 250, const QString& background = {}, const QString& border = {});

} // namespace quendal
