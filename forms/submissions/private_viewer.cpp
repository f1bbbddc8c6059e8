/*
 * Opens a document window for each request, through an installed factory if there is one, and
 * tracks such windows by guarded pointers that become null when a window is destroyed.
 */
#include "forms/submissions/private_viewer.h"

#include "archive/viewer/fileviewer.h"

namespace quendal::forms::submissions {
namespace {

ViewerFactory& factory()
{
    static ViewerFactory f;
    return f;
}

} // namespace

void set_viewer_factory(ViewerFactory f)
{
    factory() = std::move(f);
}

QWidget* open_private_viewer(const viewer::OpenRequest& request)
{
    if (factory())
        return factory()(request);
    auto* window = new fileviewer::PdfViewer(request, request.right);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

void ViewerList::add(QWidget* w)
{
    // Destroyed windows compare equal to a null pointer, so their entries go before the list
    // grows.
    windows_.removeAll(QPointer<QWidget>());
    if (w)
        windows_.append(w);
}

QList<QWidget*> ViewerList::open() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& w : windows_)
        if (w)
            out << w.data();
    return out;
}

} // namespace quendal::forms::submissions
