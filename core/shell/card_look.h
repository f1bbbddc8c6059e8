#pragma once

#include <QDialog>

class QLabel;
class QPixmap;
class QSize;
class QPushButton;
class QVBoxLayout;

namespace quendal {

// The look shared by the windows before the main window (discovery, login,
// loading screen) and the connection dialogs: a card with 12 px rounded
// corners and a soft shadow, the product name in 36 px light type above the
// themed logo, buttons 48 px high. Colours are taken once, when it is built.
class CardDialog : public QDialog {
    Q_OBJECT
public:
    explicit CardDialog(QWidget* parent = nullptr, bool with_header = true);

    // The card's own layout below the header; callers put their content here.
    QVBoxLayout* content() const { return content_; }
    QWidget* card() const { return card_; }
    QLabel* title_label() const { return title_; }
    QLabel* logo_label() const { return logo_; }
    bool dark() const { return dark_; }
    // Renders the header's logo anew at another height (login 120 px, the
    // connection dialogs 100 px).
    void set_logo_height(int height);
    // A line of the header between the product name and the logo (the
    // login's version); at the top of the content without a header.
    void add_under_title(QWidget* widget);

    // A button in the card look (48 px high); `primary` gives the accent colour.
    QPushButton* make_button(const QString& text, bool primary = false);
    static void style_button(QPushButton* button, bool primary, bool dark);

    // The themed logo fitted into `box`, sharp at the screen's pixel ratio.
    static QPixmap logo_pixmap(const QSize& box, qreal ratio);

    static QString card_colour(bool dark);
    static QString background_colour(bool dark);

private:
    bool dark_ = false;
    QWidget* card_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* logo_ = nullptr;
};

}  // namespace quendal
