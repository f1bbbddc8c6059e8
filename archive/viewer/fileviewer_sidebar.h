#pragma once

#include <QJsonObject>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

class QLineEdit;
class QPlainTextEdit;

namespace quendal::fileviewer {

// The building of a sidebar failed (the document is gone, its detail is
// incomplete, the read failed); what() is the text for the user (UTF-8).
// The viewer then adds no tab.
class SidebarError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The metadata panel beside the pages of a document tab. The viewer reads
// only what its toolbar actions need; the full filing form replaces the
// basic one through set_sidebar_factory.
class DocumentSidebar : public QScrollArea {
    Q_OBJECT
public:
    explicit DocumentSidebar(const QString& file, QWidget* parent = nullptr);

    QString file_name() const { return file_; }
    // The text of the patient-number field as typed.
    virtual QString patient_number_text() const = 0;
    // The text of the "Anmerkungen" field.
    virtual QString remarks_text() const = 0;
    // Pop-ups of the sidebar (the patient hit list) close when the tab is
    // left; a pending patient search stops when the window closes.
    virtual void hide_popups() {}
    virtual void cancel_search() {}

    // The patient number when the text is all digits, else nothing.
    std::optional<qint64> patient_number() const;
    // The first line of "Anmerkungen", at most 120 characters.
    QString remarks_title() const;

Q_SIGNALS:
    // Saved: the viewer closes this tab, then opens `next_file` (empty for
    // none) by its opening rule.
    void saved(const QString& file, const QString& next_label, const QString& next_file);
    // A result for this sidebar arrived (an AI analysis): the viewer brings
    // its tab to the front and makes it the current form.
    void front_requested();

private:
    QString file_;
};

// Builds a sidebar on the GUI thread from what was read before.
using SidebarBuilder = std::function<DocumentSidebar*(QWidget* parent)>;
// Reads what the sidebar of a document tab shows (on a worker: the viewer
// calls it beside the download) and returns how to build it; throws
// SidebarError.
using SidebarFactory = std::function<SidebarBuilder(const QString& file)>;
// An empty factory restores the basic sidebar.
void set_sidebar_factory(SidebarFactory factory);
// The reads of the current factory, on the calling thread; throws SidebarError.
SidebarBuilder prepare_sidebar(const QString& file);
// prepare_sidebar and its builder at once (reads on the calling thread).
DocumentSidebar* create_sidebar(const QString& file, QWidget* parent);

// The keys a document detail must carry to be shown.
const QStringList& required_detail_keys();

// "Die Datei existiert nicht mehr."
QString document_gone_text();
// GET "fileinfo/<file>": the document's detail with every required key.
// Throws SidebarError with the text for the user: document_gone_text() when
// the server does not know the document (404, an incomplete detail), else
// the read's own failure ("Unerwartete Antwort des Servers." for a proxy's
// page), so that a failed read never passes for a vanished document.
QJsonObject read_detail(const QString& file);

// The basic sidebar: the document's detail (GET "fileinfo/<file>") with the
// patient number and the remarks.
class BasicSidebar : public DocumentSidebar {
    Q_OBJECT
public:
    BasicSidebar(const QString& file, const QJsonObject& detail, QWidget* parent = nullptr);

    QString patient_number_text() const override;
    QString remarks_text() const override;

    QLineEdit* patient_number_edit() const { return patnum_; }
    QPlainTextEdit* remarks_edit() const { return remarks_; }

private:
    QLineEdit* patnum_ = nullptr;
    QPlainTextEdit* remarks_ = nullptr;
};

} // namespace quendal::fileviewer
