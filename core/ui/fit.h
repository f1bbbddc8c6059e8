#pragma once

#include <QLabel>
#include <QString>

class QWidget;

namespace quendal {

// A one-line plain-text label for text of any length: it asks for no width
// of its own, shows its text cut with "…" to the width it gets, and while cut
// its tooltip starts with the full text.
class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(const QString& text = {}, QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    // The tooltip while the text is whole (rich text, as QWidget takes it).
    void set_tip(const QString& tip);
    bool cut() const { return cut_; }
    // A heading names what the window shows (a calendar's period, a
    // patient): its window must give it its whole width, and the layout
    // check reports it cut.
    void set_heading(bool heading) { heading_ = heading; }
    bool heading() const { return heading_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QString full_;
    QString tip_;
    bool cut_ = false;
    bool heading_ = false;
};

// A tooltip that shows outside text as it stands (tooltips take rich text on
// their own).
QString plain_tooltip(const QString& text);

// Grows a top-level window to what its layout asks for, height for width
// included (a word-wrapped label counts with its lines), within the screen's
// free area; it never shrinks the window.
void grow_to_fit(QWidget* window);
// The same once the widgets just added to a shown window are shown too
// (Qt shows them by a queued call).
void grow_to_fit_soon(QWidget* window);

} // namespace quendal
