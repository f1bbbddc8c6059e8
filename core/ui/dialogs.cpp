/*
 * Runs file, colour, print and modal dialogs, asking an installed hook first and falling back to
 * Qt's own dialog. The public file calls build a FileRequest for ask_files, and both print calls
 * go through run_print. Modal runs, including those of windows that are not dialogs, end in
 * run_modal, so one hook catches them. The four hooks are process-wide and share g_lock, which is
 * held only while a hook is copied or replaced, not while it runs.
 */
#include "core/ui/dialogs.h"

#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QMutex>
#include <QPrintDialog>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QVBoxLayout>

namespace quendal::dialogs {
namespace {

QMutex g_lock;
FileHook g_file;
ColorHook g_color;
PrintHook g_print;
ModalHook g_modal;

// Returns a copy, so the lock is free again before the hook is called. g_lock is not recursive: a
// hook that installs another hook, or opens a second dialog, would otherwise block on it.
template <class Hook>
Hook current(const Hook& slot)
{
    QMutexLocker lock(&g_lock);
    return slot;
}

template <class Hook>
void install(Hook& slot, Hook hook)
{
    QMutexLocker lock(&g_lock);
    slot = std::move(hook);
}

QStringList ask_files(QWidget* parent, const FileRequest& r)
{
    if (const FileHook hook = current(g_file))
        return hook(parent, r);
    const QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
    switch (r.mode) {
    case FileRequest::Mode::Open: {
        const QString f = QFileDialog::getOpenFileName(parent, r.title, r.proposed, r.filter, nullptr, options);
        // Cancelling gives an empty string, which must become an empty list and not a list holding
        // one empty path.
        return f.isEmpty() ? QStringList() : QStringList{f};
    }
    case FileRequest::Mode::OpenMany:
        return QFileDialog::getOpenFileNames(parent, r.title, r.proposed, r.filter, nullptr, options);
    case FileRequest::Mode::Save: {
        const QString f = QFileDialog::getSaveFileName(parent, r.title, r.proposed, r.filter, nullptr, options);
        return f.isEmpty() ? QStringList() : QStringList{f};
    }
    case FileRequest::Mode::Folder: {
        // Passing options replaces Qt's default for this call, which is ShowDirsOnly, so the flag
        // is added again by hand.
        const QString f = QFileDialog::getExistingDirectory(parent, r.title, r.proposed,
                                                            options | QFileDialog::ShowDirsOnly);
        return f.isEmpty() ? QStringList() : QStringList{f};
    }
    }
    return {};
}

// Reduces the answer to one path for the single-choice calls: a hook's further paths are ignored,
// and an empty list becomes an empty string.
QString first(const QStringList& list)
{
    return list.isEmpty() ? QString() : list.first();
}

bool run_print(QWidget* parent, QPrinter* printer, const PrintRequest& r, const Paint& paint)
{
    // Checked before the hook is asked, so a hook always gets a printer and a callable paint.
    if (!printer || !paint)
        return false;
    if (const PrintHook hook = current(g_print))
        return hook(parent, printer, r, paint);
    if (r.preview) {
        QPrintPreviewDialog preview(printer, parent);
        preview.setWindowTitle(r.title);
        // The preview asks for its pages while it is open, and again when its settings change, so
        // paint must be able to run more than once. Capturing it by reference holds because exec()
        // returns before paint goes out of scope.
        QObject::connect(&preview, &QPrintPreviewDialog::paintRequested, &preview, [&paint](QPrinter* p) { paint(p); });
        return preview.exec() == QDialog::Accepted;
    }
    QPrintDialog dialog(printer, parent);
    dialog.setWindowTitle(r.title);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Only after the user accepted, when the printer carries the chosen settings.
    paint(printer);
    return true;
}

} // namespace

void set_file_hook(FileHook hook)
{
    install(g_file, std::move(hook));
}

QString open_file(QWidget* parent, const QString& title, const QString& folder, const QString& filter)
{
    return first(ask_files(parent, {FileRequest::Mode::Open, title, folder, filter}));
}

QStringList open_files(QWidget* parent, const QString& title, const QString& folder, const QString& filter)
{
    return ask_files(parent, {FileRequest::Mode::OpenMany, title, folder, filter});
}

QString save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)
{
    return first(ask_files(parent, {FileRequest::Mode::Save, title, proposed, filter}));
}

QString choose_folder(QWidget* parent, const QString& title, const QString& folder)
{
    return first(ask_files(parent, {FileRequest::Mode::Folder, title, folder, {}}));
}

void set_color_hook(ColorHook hook)
{
    install(g_color, std::move(hook));
}

QColor choose_color(QWidget* parent, const QColor& initial, const QString& title)
{
    if (const ColorHook hook = current(g_color))
        return hook(parent, initial, title);
    return QColorDialog::getColor(initial, parent, title, QColorDialog::DontUseNativeDialog);
}

void set_print_hook(PrintHook hook)
{
    install(g_print, std::move(hook));
}

bool print(QWidget* parent, QPrinter* printer, const QString& title, const Paint& paint)
{
    return run_print(parent, printer, {false, title}, paint);
}

bool print_preview(QWidget* parent, QPrinter* printer, const QString& title, const Paint& paint)
{
    return run_print(parent, printer, {true, title}, paint);
}

void set_modal_hook(ModalHook hook)
{
    install(g_modal, std::move(hook));
}

int run_modal(QDialog* dialog)
{
    if (!dialog)
        return QDialog::Rejected;
    if (const ModalHook hook = current(g_modal))
        return hook(dialog);
    return dialog->exec();
}

int run_window_modal(QWidget* window, QWidget* parent)
{
    if (!window)
        return QDialog::Rejected;
    if (auto* dialog = qobject_cast<QDialog*>(window)) {
        // A dialog with WA_DeleteOnClose may be gone once its run ends. The guard is then null and
        // the delete does nothing; otherwise the dialog is freed here. Either way the caller must
        // not use window afterwards.
        QPointer<QDialog> guard(dialog);
        const int result = run_modal(dialog);
        delete guard.data();
        return result;
    }
    // The frame lives on the stack and takes window as its child, so window is destroyed with it
    // on return. The parent argument matters only here; a real dialog keeps the parent it has.
    QDialog frame(parent);
    frame.setWindowTitle(window->windowTitle());
    auto* layout = new QVBoxLayout(&frame);
    window->setParent(&frame);
    layout->addWidget(window);
    frame.resize(420, 200);
    return run_modal(&frame);
}

QWidget* show_window(QWidget* window)
{
    if (!window)
        return nullptr;
    // Changing a window flag hides the widget, so this has to come before show().
    if (!window->isWindow())
        window->setWindowFlag(Qt::Window, true);
    // From here on the user's closing frees the window, so a caller that keeps the returned
    // pointer needs a QPointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace quendal::dialogs
