#pragma once

#include "archive/viewer/fileviewer_download.h"
#include "archive/viewer/fileviewer_pageview.h"
#include "archive/viewer/fileviewer_sidebar.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class QTabWidget;
class QTemporaryDir;
class QToolButton;

namespace quendal {
class LoadSlot;
}

namespace quendal::speech {
class SpeechBar;
}

namespace quendal::fileviewer {


// The toolbar opens keys::window::kEmailCompose (args mode "compose",
// accounts with the internal one first, account, attachments; an accepted
// dialog hands its mail through contract kGetEmailData), kFaxSend (args
// file, patnum when known) and kDocumentShare (args kind "download", patnum,
// file, title). A factory that returns a QDialog is run modally; anything
// else is shown as a window. The composed mail goes to the service
// keys::service::kEmailSend, false when there is no e-mail page.
using EmailSendService = std::function<bool(const QJsonObject& mail, const QString& mode)>;

// One document tab: toolbar, page view and sidebar of one archived file.
class DocumentTab : public QWidget {
    Q_OBJECT
public:
    DocumentTab(const QString& file, NativePdfViewer* view, DocumentSidebar* sidebar, QWidget* parent = nullptr);

    QString file() const { return file_; }
    NativePdfViewer* view() const { return view_; }
    DocumentSidebar* sidebar() const { return sidebar_; }
    QWidget* toolbar() const { return toolbar_; }
    // The read-aloud bar under the toolbar; nullptr where reading aloud is not set up.
    speech::SpeechBar* speech_bar() const { return speech_bar_; }
    // "save", "print", "mail", "fax", "share", "delete", "collapse", "layout",
    // "speech" (the read-aloud menu, when set up).
    QToolButton* button(const QString& name) const;

    void set_sidebar_collapsed(bool collapsed);
    bool sidebar_collapsed() const;

private:
    friend class PdfViewer;
    QString file_;
    NativePdfViewer* view_;
    DocumentSidebar* sidebar_;
    QWidget* toolbar_ = nullptr;
    speech::SpeechBar* speech_bar_ = nullptr;
};

// The one document viewer window of the process (held in config::pdfdlg()).
// Tabs: archived documents (downloaded first), PDF bytes, and web pages for
// map places. Closing hides the window; the next opener replaces it.
class PdfViewer : public QWidget {
    Q_OBJECT
public:
    explicit PdfViewer(const viewer::OpenRequest& value, bool right = false, QWidget* parent = nullptr);
    ~PdfViewer() override;

    // Adds a tab for the value (a document after its download) and brings the
    // window to the front.
    void open_new(const viewer::OpenRequest& value);

    QTabWidget* tab_widget() const { return tabs_; }
    bool right() const { return right_; }
    // The sidebar of the visible tab, or nullptr.
    DocumentSidebar* current_form() const { return current_form_.data(); }
    DocumentTab* document_tab(int index) const;
    // The first tab that shows the file; a document may be open in several.
    int index_of_file(const QString& file) const;

    // A tab for PDF bytes that belong to no archived file.
    void add_new_tab_from_bytes(const QByteArray& pdf, const QString& label);
    void add_web_tab(const QUrl& url, const QString& label);
    void open_blank_web_tab();

    // Toolbar actions. Saving, printing and mailing need only the server
    // file name (saving and printing read it on a worker); the others read and change the tab they were pressed in,
    // since one document may be open in several tabs with different input.
    void save_file_locally(const QString& file);
    void print_file(const QString& file);
    void mailsend(const QString& file);
    void fax_file(DocumentTab* tab);
    void share_with_patient(DocumentTab* tab);
    // After the question: deletes the tab's document and closes that tab.
    void delete_file(DocumentTab* tab);
    void hide_unhide(DocumentTab* tab);

    // Closes the tab (the current one for -1); the last tab closes the window.
    void close_current_tab(int index = -1);

    // Copies written for mail attachments, removed when the window closes.
    QStringList temp_files() const { return temp_files_; }
    int running_downloads() const { return running_downloads_; }
    // Above the tabs: "Wird geladen …" while a document is read, the reason
    // with "Erneut laden" when an opening failed (until it is read).
    LoadSlot* load_slot() const { return load_slot_; }

Q_SIGNALS:
    // A download ended without a tab (after the message was shown).
    void download_failed(const QString& message, int status);
    void tab_added(int index);
    // A local save ended (after its message); not sent for a cancelled one.
    void local_save_finished(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What an opening read on its worker: the file and what its sidebar shows.
    struct Opening {
        DownloadResult download;
        SidebarBuilder sidebar;
        QString sidebar_error; // German; the sidebar could not be read
    };
    void start_download(const QString& file, const QString& label);
    void add_document_tab(const Opening& opening);
    void opening_failed(const QString& file, const QString& label, const QString& reason);
    void update_load_slot();
    void retry_openings();
    void on_pdf_download_error(const DownloadResult& result);
    // DELETE "pfile/<file>" and its messages; on success `shown_in` is
    // closed when it is still open (none after a failed download).
    void delete_from_server(const QString& file, const QPointer<DocumentTab>& shown_in);
    void on_current_changed(int index);
    void add_tab(QWidget* page, const QString& label);
    QWidget* build_toolbar(DocumentTab* tab);
    QString icon_path(const QStringList& names) const;
    void delete_temp_files();
    void cleanup_views();
    QDialog* open_window(keys::Key key, const QVariantMap& args);

    QTabWidget* tabs_ = nullptr;
    bool right_ = false;
    QString theme_;
    QPointer<DocumentSidebar> current_form_;
    QStringList temp_files_;
    std::unique_ptr<QTemporaryDir> temp_dir_;
    int running_downloads_ = 0;
    LoadSlot* load_slot_ = nullptr;
    struct Failed {
        QString file;
        QString label;
        QString reason;
    };
    QList<Failed> failed_;
};

// The opening rule: a new window when none is open (or it was closed),
// else a new tab in the open one. Runs on the GUI thread; calls from other
// threads are passed there.
void open_in_viewer(const viewer::OpenRequest& request);

// The viewing copy of a document is dropped on the server 2 s + 5 s after
// its tab was added ("fileviewer.load_done", "fileviewer.cleanup_delay").
// The timers belong to the process, so a closed or replaced window still
// sends the DELETE.
void schedule_server_cleanup(const QString& file);
int pending_server_cleanups();

} // namespace quendal::fileviewer
