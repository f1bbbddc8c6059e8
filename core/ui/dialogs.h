#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QPrinter;
class QWidget;

// The system's own dialogs (files, colours, printing) and modal runs, each
// behind one call with a hook that tests answer instead of a user. Without
// a hook the Qt dialog runs (never a native one that tests cannot reach).
namespace quendal::dialogs {

// ---- files
struct FileRequest {
    enum class Mode { Open, OpenMany, Save, Folder };
    Mode mode = Mode::Open;
    QString title;
    QString proposed; // start folder, or the proposed file for Save
    QString filter;   // "PDF Dateien (*.pdf);;Alle Dateien (*)"
};
// The chosen paths; empty when the user cancelled.
using FileHook = std::function<QStringList(QWidget* parent, const FileRequest& request)>;
void set_file_hook(FileHook hook);

QString open_file(QWidget* parent, const QString& title, const QString& folder, const QString& filter);
QStringList open_files(QWidget* parent, const QString& title, const QString& folder, const QString& filter);
QString save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter);
QString choose_folder(QWidget* parent, const QString& title, const QString& folder);

// ---- colour: invalid when cancelled
using ColorHook = std::function<QColor(QWidget* parent, const QColor& initial, const QString& title)>;
void set_color_hook(ColorHook hook);
QColor choose_color(QWidget* parent, const QColor& initial, const QString& title);

// ---- printing: `paint` draws onto the printer the user set up. False when
// the user cancelled (nothing was painted).
using Paint = std::function<void(QPrinter* printer)>;
struct PrintRequest {
    bool preview = false; // the preview window instead of the print dialog
    QString title;
};
using PrintHook = std::function<bool(QWidget* parent, QPrinter* printer, const PrintRequest& request, const Paint& paint)>;
void set_print_hook(PrintHook hook);
bool print(QWidget* parent, QPrinter* printer, const QString& title, const Paint& paint);
bool print_preview(QWidget* parent, QPrinter* printer, const QString& title, const Paint& paint);

// ---- running a dialog modally: its result code (QDialog::Accepted, ...)
using ModalHook = std::function<int(QDialog* dialog)>;
void set_modal_hook(ModalHook hook);
int run_modal(QDialog* dialog);
// A window from the registry, run modally: a dialog as it is (deleted
// afterwards unless it went already), any other widget (a placeholder until
// the dialog exists) inside a dialog of its own. Rejected for none.
int run_window_modal(QWidget* window, QWidget* parent);

// A window from the registry shown on its own, not modally, made anew at
// each opening: a window of its own, deleted when the user closes it (one
// never freed keeps its whole widget tree for the rest of the day), raised.
// Returns it.
QWidget* show_window(QWidget* window);

} // namespace quendal::dialogs
