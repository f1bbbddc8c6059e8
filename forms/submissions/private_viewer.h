#pragma once

#include "core/viewer_open.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

// Submission PDFs and form photos open in document viewer windows of their
// own, apart from the one shared viewer, and each closes on its own.
namespace quendal::forms::submissions {

// Makes and shows such a window. Tests install a recorder; nullptr brings
// back the real viewer.
using ViewerFactory = std::function<QWidget*(const viewer::OpenRequest& request)>;
void set_viewer_factory(ViewerFactory factory);

// The window for the request (deleted when closed), or nullptr.
QWidget* open_private_viewer(const viewer::OpenRequest& request);

// The windows a page or dialog opened, so they stay reachable; closed ones
// drop out.
class ViewerList {
public:
    void add(QWidget* w);
    QList<QWidget*> open() const;

private:
    QList<QPointer<QWidget>> windows_;
};

} // namespace quendal::forms::submissions
