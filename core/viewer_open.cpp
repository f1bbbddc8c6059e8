/*
 * Keeps one process-wide opener function and passes requests to it. The three helpers with a
 * suffix each fill an OpenRequest of their own kind, leave the other kinds' fields at their
 * defaults and go through open(). A mutex guards the stored function, so it can be replaced while
 * another thread is opening something.
 */
#include "core/viewer_open.h"

#include "core/process/logging.h"

#include <QMutex>

namespace quendal::viewer {
namespace {

QMutex g_mutex;
Opener g_opener;

}  // namespace

void set_opener(Opener opener)
{
    QMutexLocker lock(&g_mutex);
    g_opener = std::move(opener);
}

bool has_opener()
{
    QMutexLocker lock(&g_mutex);
    return static_cast<bool>(g_opener);
}

void open(const OpenRequest& request)
{
    // The copy lets the opener run without the mutex held: one that itself calls open() or
    // set_opener() would otherwise deadlock.
    Opener opener;
    {
        QMutexLocker lock(&g_mutex);
        opener = g_opener;
    }
    if (!opener) {
        Logger("viewer").warning(QStringLiteral("no document viewer installed; open request dropped"));
        return;
    }
    opener(request);
}

void open_document(const QString& label, const QString& file, bool right)
{
    OpenRequest request;
    request.kind = OpenRequest::Kind::Document;
    request.label = label;
    request.file = file;
    request.right = right;
    open(request);
}

void open_pdf(const QByteArray& pdf, const QString& label, bool right)
{
    OpenRequest request;
    request.kind = OpenRequest::Kind::Pdf;
    request.label = label;
    request.pdf = pdf;
    request.right = right;
    open(request);
}

void open_place(const QString& address, const QString& label, bool right)
{
    OpenRequest request;
    request.kind = OpenRequest::Kind::Place;
    request.label = label;
    request.address = address;
    request.right = right;
    open(request);
}

}  // namespace quendal::viewer
