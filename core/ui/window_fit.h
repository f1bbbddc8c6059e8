#pragma once

#include <QScrollArea>

class QWidget;

namespace quendal {

// A scroll area for a window's content that asks for the content's own size
// (QScrollArea caps its wish at a few dozen lines) and for little as its
// minimum: the window opens as large as before where the screen holds it,
// and scrolls its content where it does not.
class ContentScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit ContentScrollArea(QWidget* parent = nullptr);

    // The directions in which the area scrolls instead of asking for the
    // content's least size (vertically unless told).
    void set_scrolls(Qt::Orientations directions);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    Qt::Orientations scrolls_ = Qt::Vertical;
};

// `content` in a ContentScrollArea: a page that scrolls where its room is
// short of what it needs rather than squeezing its widgets into each other.
QScrollArea* scrolling(QWidget* content, QWidget* parent = nullptr, Qt::Orientations directions = Qt::Vertical);

// Moves what the box layout of `window` holds into a ContentScrollArea in its
// place; a row of buttons at the end (a button box, or a row of buttons and
// labels) stays outside and so in view. Returns the area, or null when the
// window's layout is no box layout or holds nothing to scroll.
QScrollArea* scroll_window_content(QWidget* window);

// Bounds a shown top-level window to the screen's available area: where its
// minimum (its own or its layout's) is larger, the content scrolls as above;
// then its minimum, size and place are bounded so that the whole window,
// frame included, lies on the screen.
void keep_on_screen(QWidget* window);

// keep_on_screen for every window as it is shown and whenever its layout
// asks for more room afterwards.
void install_window_fit();

} // namespace quendal
