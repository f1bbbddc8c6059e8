/*
 * Shows documents, PDFs given as bytes and web pages as tabs of one window. open_in_viewer()
 * reuses the visible window or makes a new one, and open_new() sends a request to its kind of tab.
 * A document is read on a worker together with its sidebar data, comes back as an Opening and
 * becomes a tab in add_document_tab(), or an entry in failed_ that can be retried. Toolbar actions
 * that need their tab hold a guarded pointer, because dialogs let events run while they are open.
 * Closing stops reading aloud and cleans up the views; closing the window also removes temporary
 * files.
 */
#include "archive/viewer/fileviewer.h"
#include "archive/speech/speech_bar.h"
#include "archive/speech/speech_reader.h"

#include "archive/viewer/fileviewer_print.h"
#include "archive/viewer/fileviewer_web.h"

#include <QWebEngineView>
#include "core/ui/screen_fit.h"
#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/contract.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMutex>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quendal::fileviewer {

namespace {

const Logger& fileviewer_log()
{
    static const Logger l("fileviewer");
    return l;
}

QString ask_save_path(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)
{
    return dialogs::save_file(parent, title, proposed, filter);
}

// Tab texts treat "&" as a mnemonic; names from outside keep theirs.
QString tab_text(const QString& label)
{
    QString t = label;
    return t.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

bool is_2xx(int status)
{
    return status >= 200 && status < 300;
}

QWidget* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Timers of server clean-ups that have not fired yet. QPointer turns an entry null when the
// application deletes its children, so no dangling pointer is left.
QList<QPointer<QTimer>>& cleanup_timers()
{
    static QList<QPointer<QTimer>> timers;
    return timers;
}

// Runs fire once after ms milliseconds. The timer belongs to the application and not to a viewer,
// so a clean-up still happens when the window that asked for it is gone.
QTimer* process_timer(int ms, std::function<void()> fire)
{
    auto* t = new QTimer(QCoreApplication::instance());
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, t, [t, fire = std::move(fire)] {
        // Taken off the list before fire() runs, because load_done() adds the next timer from
        // inside it.
        cleanup_timers().removeAll(t);
        // Deferred, since the timer is still emitting its signal at this point.
        t->deleteLater();
        fire();
    });
    cleanup_timers().append(t);
    t->start(ms);
    return t;
}

// Addresses the "file" resource, whereas delete_from_server() uses "pfile" when the user deletes
// the document. It runs on a worker so that the timer behind it does not hold up the window.
void cleanup_server_file(const QString& file)
{
    // Every outcome is ignored: the server drops stale copies itself.
    WorkerKeeper::instance().start(
        [file] { servcon::delete_file(QStringLiteral("file"), encode_segment(file)); },
        QStringLiteral("viewer-cleanup"));
}

// Second half of the delay: with the default values the request goes out about 2000 + 5000 = 7000
// ms after schedule_server_cleanup().
void load_done(const QString& file)
{
    process_timer(interval_ms("fileviewer.cleanup_delay", 5000), [file] { cleanup_server_file(file); });
}

} // namespace

void schedule_server_cleanup(const QString& file)
{
    process_timer(interval_ms("fileviewer.load_done", 2000), [file] { load_done(file); });
}

// A clean-up that passes from the first delay to the second still counts as one, since its old
// timer leaves the list before the new one enters.
int pending_server_cleanups()
{
    int n = 0;
    for (const QPointer<QTimer>& t : cleanup_timers())
        n += t ? 1 : 0;
    return n;
}

// ---- DocumentTab

DocumentTab::DocumentTab(const QString& file, NativePdfViewer* view, DocumentSidebar* sidebar, QWidget* parent)
    : QWidget(parent), file_(file), view_(view), sidebar_(sidebar)
{
}

// Finds a button by the object name that build_toolbar() gave it, such as "print"; nullptr before
// the toolbar exists or for an unknown name.
QToolButton* DocumentTab::button(const QString& name) const
{
    return toolbar_ ? toolbar_->findChild<QToolButton*>(name) : nullptr;
}

void DocumentTab::set_sidebar_collapsed(bool collapsed)
{
    if (sidebar_)
        sidebar_->setHidden(collapsed);
}

bool DocumentTab::sidebar_collapsed() const
{
    // isHidden() reports the explicit flag, so an open sidebar in a background tab still counts as
    // open, where isVisible() would be false. A tab without a sidebar counts as collapsed.
    return !sidebar_ || sidebar_->isHidden();
}

// ---- PdfViewer

PdfViewer::PdfViewer(const viewer::OpenRequest& value, bool right, QWidget* parent)
    : QWidget(parent, Qt::Window), right_(right)
{
    setWindowFlag(Qt::WindowFullscreenButtonHint, false);
    // Set before the style is put together, because icon_path() looks in this theme's folder.
    theme_ = appearance::theme_name();
    setWindowTitle(quendal::tr("{app} - File Viewer"));
    setGeometry(fit_to_screen(QRect(100, 100, 1150, 800), parent));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setTabsClosable(true);
    tabs_->setDocumentMode(true);
    QString style = QStringLiteral("QTabBar::tab { min-width: 180px; }");
    if (const QString close_icon = icon_path({QStringLiteral("delete30.svg")}); QFile::exists(close_icon))
        style += QStringLiteral("QTabBar::close-button { image: url(\"%1\"); }").arg(close_icon);
    tabs_->setStyleSheet(style);
    load_slot_ = new LoadSlot(this);
    load_slot_->setContentsMargins(10, 6, 10, 6);
    connect(load_slot_, &LoadSlot::retry, this, &PdfViewer::retry_openings);
    root->addWidget(load_slot_);
    root->addWidget(tabs_);

    connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) { close_current_tab(index); });
    connect(tabs_, &QTabWidget::currentChanged, this, &PdfViewer::on_current_changed);
    // A negative index is a double click on the tab bar where it has no tab.
    connect(tabs_->tabBar(), &QTabBar::tabBarDoubleClicked, this, [this](int index) {
        if (index < 0)
            open_blank_web_tab();
    });
    // The tab row beside the tab bar is the tab widget's own area.
    tabs_->installEventFilter(this);

    auto* close_tab = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    connect(close_tab, &QShortcut::activated, this, [this] { close_current_tab(); });
    auto* close_window = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+W")), this);
    connect(close_window, &QShortcut::activated, this, &QWidget::close);

    open_new(value);
}

PdfViewer::~PdfViewer()
{
    delete_temp_files();
}

// Brings the window forward and opens one request. Bytes and web places get their tab within this
// call; a document only starts a download, and its tab follows when the worker is done.
void PdfViewer::open_new(const viewer::OpenRequest& value)
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    switch (value.kind) {
    case viewer::OpenRequest::Kind::Pdf:
        add_new_tab_from_bytes(value.pdf, value.label.isEmpty() ? QStringLiteral("Blank") : value.label);
        break;
    case viewer::OpenRequest::Kind::Document:
        start_download(value.file, value.label);
        break;
    case viewer::OpenRequest::Kind::Place:
        add_web_tab(place_url(value.address), value.label);
        break;
    }
}

// Gives nullptr for an index out of range and for pages without a document tab, such as web pages
// and PDFs from bytes.
DocumentTab* PdfViewer::document_tab(int index) const
{
    return qobject_cast<DocumentTab*>(tabs_->widget(index));
}

int PdfViewer::index_of_file(const QString& file) const
{
    for (int i = 0; i < tabs_->count(); ++i) {
        if (DocumentTab* t = document_tab(i); t && t->file() == file)
            return i;
    }
    return -1;
}

void PdfViewer::start_download(const QString& file, const QString& label)
{
    ++running_downloads_;
    update_load_slot();
    // The document and everything its sidebar shows are read on the worker:
    // the tab is built from them at once, so no read holds the window.
    WorkerKeeper::instance().run<Opening>(
        this,
        [file, label] {
            Opening o;
            o.download = PdfDownloadWorker::fetch(file, label);
            if (!o.download.ok)
                return o;
            try {
                // Yields a function that add_document_tab() calls later, so the reading is done
                // here and the widgets are made on the GUI thread.
                o.sidebar = prepare_sidebar(file);
            } catch (const SidebarError& e) {
                o.sidebar_error = QString::fromUtf8(e.what());
            } catch (const std::exception& e) {
                fileviewer_log().warning(QStringLiteral("sidebar not read: %1").arg(QString::fromUtf8(e.what())));
                o.sidebar_error = document_gone_text();
            }
            return o;
        },
        [this](Opening opening) {
            // Lowered first, because both branches may open a message box whose event loop runs
            // other callbacks. update_load_slot() comes last so that it sees what they changed in
            // failed_.
            --running_downloads_;
            if (opening.download.ok)
                add_document_tab(opening);
            else
                on_pdf_download_error(opening.download);
            update_load_slot();
        });
}

void PdfViewer::opening_failed(const QString& file, const QString& label, const QString& reason)
{
    // One line per document: its newest reason.
    failed_.erase(std::remove_if(failed_.begin(), failed_.end(), [&](const Failed& f) { return f.file == file; }),
                  failed_.end());
    // Appended at the end, because update_load_slot() shows the reason of the last entry.
    failed_.append({file, label, reason});
}

// Running downloads take precedence over failures. With one download running and two failures the
// slot shows loading; once that download succeeds it shows the newer failure's reason.
void PdfViewer::update_load_slot()
{
    if (running_downloads_ > 0)
        load_slot_->loading();
    else if (!failed_.isEmpty())
        load_slot_->failed(failed_.last().reason);
    else
        load_slot_->done();
}

void PdfViewer::retry_openings()
{
    // Emptied before the downloads start, so a document that fails again comes back once, with its
    // new reason.
    const QList<Failed> again = std::exchange(failed_, {});
    for (const Failed& f : again)
        start_download(f.file, f.label);
    update_load_slot();
}

// Reports a failed download and decides what stays for a retry. A file the user agrees to delete
// is not kept in failed_; after a declined question or another failure it is, provided there is a
// file name to start again with. download_failed() goes out after the message box is closed.
void PdfViewer::on_pdf_download_error(const DownloadResult& result)
{
    const QString& message = result.message;
    const QString& file = result.file;
    // Deleting is offered only when the server itself said what is wrong
    // with the file: a page in its place (a proxy, a crash) says nothing
    // about a document that may well be healthy.
    if ((result.status == 422 || result.status == 500) && result.server_detail && !file.isEmpty()) {
        const bool remove =
            msg::ask(this, quendal::tr("Datei fehlerhaft"),
                     quendal::tr("%1\n\nMöchten Sie diese Datei vom Server löschen?").arg(message), QMessageBox::No);
        if (remove)
            delete_from_server(file, nullptr);
        else
            opening_failed(file, result.label, message);
    } else {
        msg::warning(this, message, quendal::tr("Fehler"));
        if (!file.isEmpty())
            opening_failed(file, result.label, message);
    }
    Q_EMIT download_failed(message, result.status);
}

void PdfViewer::add_tab(QWidget* page, const QString& label)
{
    const int index = tabs_->addTab(page, tab_text(label));
    // Selected before tab_added() goes out, so a listener finds the new tab current.
    tabs_->setCurrentIndex(index);
    Q_EMIT tab_added(index);
}

// Wraps the bytes as a finished download without a file name, which makes add_document_tab() show
// them without toolbar and sidebar.
void PdfViewer::add_new_tab_from_bytes(const QByteArray& pdf, const QString& label)
{
    Opening opening;
    opening.download.ok = true;
    opening.download.pdf = pdf;
    opening.download.label = label;
    add_document_tab(opening);
}

// Builds the page for a finished download. Without a file name the PDF view itself is the page;
// with one, a DocumentTab joins toolbar, optional speech bar, view and sidebar. View and sidebar
// pass to the tab only when they are laid out, so a throw in between can leave them without an
// owner, which the catch block handles. The tab joins the window only once it is complete.
void PdfViewer::add_document_tab(const Opening& opening)
{
    const QByteArray& pdf = opening.download.pdf;
    const QString& label = opening.download.label;
    const QString& file = opening.download.file;
    // Read now: a later retry replaces the line.
    failed_.erase(std::remove_if(failed_.begin(), failed_.end(), [&](const Failed& f) { return f.file == file; }),
                  failed_.end());
    NativePdfViewer* view = nullptr;
    try {
        view = new NativePdfViewer(pdf, nullptr, file.isEmpty());
    } catch (const std::exception& e) {
        msg::critical(this, quendal::tr("Fehler"),
                      quendal::tr("Dokument konnte nicht angezeigt werden:\n%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    if (file.isEmpty()) {
        add_tab(view, label);
        return;
    }

    DocumentSidebar* sidebar = nullptr;
    DocumentTab* tab = nullptr;
    try {
        // The worker's failure is thrown again here so that it shares the clean-up below with
        // errors raised while building.
        if (!opening.sidebar_error.isEmpty())
            throw SidebarError(opening.sidebar_error.toStdString());
        if (!opening.sidebar)
            throw std::runtime_error("no sidebar read");
        sidebar = opening.sidebar(nullptr);
        tab = new DocumentTab(file, view, sidebar);
        auto* layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(build_toolbar(tab));
        if (tab->speech_bar())
            layout->addWidget(tab->speech_bar());
        auto* body = new QHBoxLayout;
        body->setContentsMargins(0, 0, 0, 0);
        body->addWidget(view, 1);
        body->addWidget(sidebar);
        layout->addLayout(body, 1);
    } catch (const std::exception& e) {
        fileviewer_log().warning(QStringLiteral("document tab not built: %1").arg(QString::fromUtf8(e.what())));
        // The tab owns what it has laid out; the rest is deleted here.
        QPointer<NativePdfViewer> view_left(view);
        QPointer<DocumentSidebar> sidebar_left(sidebar);
        // A view or sidebar already laid out goes with the tab and its guarded pointer turns null,
        // so the matching delete below does nothing; otherwise that delete frees it.
        delete tab;
        delete sidebar_left.data();
        delete view_left.data();
        on_current_changed(tabs_->currentIndex());
        // Only a document the server no longer knows is reported gone; a
        // failed read says what failed.
        const auto* unreadable = dynamic_cast<const SidebarError*>(&e);
        const QString text = unreadable ? QString::fromUtf8(e.what()) : document_gone_text();
        if (text == document_gone_text()) {
            msg::info(this, text, quendal::tr("Löschen"));
        } else {
            msg::warning(this, text, quendal::tr("Fehler"));
            opening_failed(file, label, text);
        }
        return;
    }
    add_tab(tab, label);
    // Saving closes the tab and opens the next document on the same side. The connection is queued
    // so that this happens only after the sidebar has returned from emitting its signal.
    connect(sidebar, &DocumentSidebar::saved, this,
            [this, tab = QPointer<DocumentTab>(tab)](const QString&, const QString& next_label, const QString& next_file) {
                if (tab) {
                    const int index = tabs_->indexOf(tab);
                    if (index >= 0)
                        close_current_tab(index);
                }
                if (!next_file.isEmpty())
                    viewer::open_document(next_label, next_file, right_);
            },
            Qt::QueuedConnection);
    connect(sidebar, &DocumentSidebar::front_requested, this, [this, tab = QPointer<DocumentTab>(tab)] {
        if (!tab)
            return;
        const int index = tabs_->indexOf(tab);
        if (index < 0)
            return;
        tabs_->setCurrentIndex(index);
        // setCurrentIndex() emits nothing when the tab is already current, so the form is set here
        // as well.
        current_form_ = tab->sidebar();
        raise();
    });
    if (right_)
        tab->set_sidebar_collapsed(true);
    // Reached only by a document with a file name whose tab was built.
    schedule_server_cleanup(file);
}

void PdfViewer::add_web_tab(const QUrl& url, const QString& label)
{
    add_tab(make_web_view(url, nullptr), label);
}

void PdfViewer::open_blank_web_tab()
{
    add_web_tab(QUrl(web_start_page()), QStringLiteral("Blank"));
}

// Returns the first of the names that exists in the theme's folder. When none does, the path of
// the first name comes back although that file is missing, so callers test it with QFile::exists()
// before use.
QString PdfViewer::icon_path(const QStringList& names) const
{
    for (const QString& n : names) {
        const QString p = config::resource_path(QStringLiteral("img/%1/%2").arg(theme_, n));
        if (QFile::exists(p))
            return p;
    }
    return config::resource_path(QStringLiteral("img/%1/%2").arg(theme_, names.value(0)));
}

// Builds the row of controls over a document. The paging and zoom buttons are made by the view and
// only placed here, which makes the bar their parent; the buttons made here get object names for
// DocumentTab::button().
QWidget* PdfViewer::build_toolbar(DocumentTab* tab)
{
    auto* bar = new QWidget(tab);
    tab->toolbar_ = bar;
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(6);

    NativePdfViewer* view = tab->view();
    row->addWidget(view->prev_button());
    row->addWidget(view->page_label());
    row->addWidget(view->next_button());
    row->addWidget(separator(bar));
    row->addWidget(view->zoom_out_button());
    row->addWidget(view->zoom_in_button());
    row->addWidget(separator(bar));

    auto* layout_switch = new QToolButton(bar);
    layout_switch->setObjectName(QStringLiteral("layout"));
    layout_switch->setFixedSize(28, 28);
    layout_switch->setToolTip(quendal::tr("Seiten nebeneinander / untereinander"));
    // Shared by the first text and the click handler, so the sign follows the mode the view
    // reports.
    const auto layout_text = [view] {
        return view->layout_mode() == QLatin1String("vertical") ? QStringLiteral("⇕") : QStringLiteral("⇔");
    };
    layout_switch->setText(layout_text());
    connect(layout_switch, &QToolButton::clicked, view, [view, layout_switch, layout_text] {
        view->toggle_layout();
        layout_switch->setText(layout_text());
    });
    row->addWidget(layout_switch);
    row->addStretch(1);

    // Empty when this computer cannot read aloud; the button and its separator are then left out.
    // The bar is only remembered here, and add_document_tab() places it below the toolbar. With
    // the tab as its parent, stop_within() finds the bar when the tab is closed.
    const speech::DocumentControls speech = speech::document_controls(tab->file(), theme_ == QLatin1String("dark"), tab);
    if (speech.button) {
        row->addWidget(speech.button);
        row->addWidget(separator(bar));
        tab->speech_bar_ = speech.bar;
    }

    const QString file = tab->file();
    // Bound to the tab, not to the file: the same document may be open twice.
    const QPointer<DocumentTab> own(tab);
    const auto icon_button = [&](const char* name, const QString& tip, const QStringList& icons,
                                 std::function<void()> act) {
        auto* b = new QToolButton(bar);
        b->setObjectName(QLatin1String(name));
        b->setFixedSize(32, 32);
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        if (const QString icon = icon_path(icons); QFile::exists(icon))
            b->setIcon(QIcon(icon));
        b->setIconSize(QSize(22, 22));
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, std::move(act));
        row->addWidget(b);
        return b;
    };
    icon_button("save", quendal::tr("Lokal speichern"),
                {QStringLiteral("download.svg"), QStringLiteral("download30.svg"), QStringLiteral("save.svg"),
                 QStringLiteral("document-save.svg"), QStringLiteral("pdf30.svg")},
                [this, file] { save_file_locally(file); });
    icon_button("print", quendal::tr("Drucken"), {QStringLiteral("print.svg")}, [this, file] { print_file(file); });
    icon_button("mail", quendal::tr("Interne Mail"), {QStringLiteral("mail-send.svg")},
                [this, file] { mailsend(file); });
    // Takes the guarded pointer instead of the file name, because the fax also needs the sidebar's
    // patient number. A tab that has gone arrives as nullptr, which the method checks first.
    icon_button("fax", quendal::tr("Faxen"), {QStringLiteral("fax.svg")}, [this, own] { fax_file(own); });
    icon_button("share", quendal::tr("An Patient senden (sicherer Link)"),
                {QStringLiteral("send-patient.svg"), QStringLiteral("mail-send.svg")},
                [this, own] { share_with_patient(own); });
    row->addWidget(separator(bar));
    QToolButton* del = icon_button("delete", quendal::tr("Löschen"), {QStringLiteral("delete30.svg")},
                                   [this, own] { delete_file(own); });
    del->setAutoRaise(false);
    del->setStyleSheet(QStringLiteral("QToolButton { background-color: #dc2626; border: none; border-radius: 4px; }"
                                      "QToolButton:hover { background-color: #ef4444; }"));
    row->addWidget(separator(bar));
    icon_button("collapse", quendal::tr("Bearbeiten ein-/ausklappen"), {QStringLiteral("hide30.svg")},
                [this, own] { hide_unhide(own); });
    return bar;
}

// Keeps current_form_ on the selected tab's sidebar and closes the popups of the one that was
// left. An index of -1 or a page without a sidebar gives nullptr.
void PdfViewer::on_current_changed(int index)
{
    DocumentSidebar* previous = current_form_.data();
    DocumentTab* tab = index >= 0 ? document_tab(index) : nullptr;
    current_form_ = tab ? tab->sidebar() : nullptr;
    if (previous && previous != current_form_.data())
        previous->hide_popups();
}

// ---- toolbar actions

void PdfViewer::save_file_locally(const QString& file)
{
    // The proposed name gets a .pdf ending: "Befund" becomes "Befund.pdf", while "Befund.PDF"
    // stays because case is ignored. The same rule is applied to the path the user picks.
    QString proposed = safe_base_name(file);
    if (proposed.isEmpty())
        proposed = QStringLiteral("dokument.pdf");
    if (!proposed.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        proposed += QStringLiteral(".pdf");
    QString path = ask_save_path(this, quendal::tr("PDF speichern unter"), proposed,
                                 quendal::tr("PDF Dateien (*.pdf);;Alle Dateien (*)"));
    if (path.isEmpty())
        return;
    if (!path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        path += QStringLiteral(".pdf");

    // Read on a worker; the window answers meanwhile.
    WorkerKeeper::instance().run<DownloadResult>(
        this, [file] { return PdfDownloadWorker::fetch(file); },
        [this, path](DownloadResult r) {
            // A failure with a status outside 2xx, such as 404, is reported by its number. One
            // with status 0 or a 2xx status goes to the last message instead, where its text says
            // more than the number; a failed write ends there too.
            if (!r.ok && r.status != 0 && !is_2xx(r.status)) {
                msg::warning(this,
                             quendal::tr("Datei konnte nicht vom Server geladen werden.\nStatus: %1").arg(r.status),
                             quendal::tr("Fehler"));
                Q_EMIT local_save_finished(false);
                return;
            }
            QString error = r.message;
            if (r.ok && write_file_atomic(path, r.pdf, false, &error)) {
                msg::info(this, quendal::tr("Die Datei wurde erfolgreich gespeichert:\n%1").arg(path),
                          quendal::tr("Erfolgreich gespeichert"));
                Q_EMIT local_save_finished(true);
                return;
            }
            msg::critical(this, quendal::tr("Fehler beim Speichern"),
                          quendal::tr("Die Datei konnte nicht gespeichert werden:\n%1").arg(error));
            Q_EMIT local_save_finished(false);
        });
}

void PdfViewer::print_file(const QString& file)
{
    // Qualified, because the member of the same name hides the free function.
    fileviewer::print_file(file, &PdfDownloadWorker::fetch_raw, this);
}

// Asks the registry for the window under key. A QDialog is returned for the caller to run and
// delete. Another widget is shown at once, deletes itself on closing, and gives nullptr, as does a
// key for which nothing was created, so callers have nothing to wait for.
QDialog* PdfViewer::open_window(keys::Key key, const QVariantMap& args)
{
    QWidget* w = Registry::instance().create(Host::Window, key, this, args);
    if (!w)
        return nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(w))
        return dialog;
    // A placeholder until the dialog's subsystem is built.
    w->setParent(this, Qt::Dialog);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->resize(460, 220);
    w->show();
    return nullptr;
}

// Writes a fresh copy of the document to the temporary folder, so that the mail dialog can attach
// it by path, then collects the accounts, runs the dialog and hands its data to the send service.
// A failure before the dialog ends with a message, and a cancelled dialog sends nothing. The copy
// stays until the window closes.
void PdfViewer::mailsend(const QString& file)
{
    const FetchResult r = PdfDownloadWorker::fetch_raw(file);
    if (!r.error.isEmpty()) {
        msg::warning(this, quendal::tr("Datei konnte nicht geladen werden:\n%1").arg(r.error), quendal::tr("Fehler"));
        return;
    }
    if (!is_2xx(r.status)) {
        msg::warning(this, quendal::tr("Datei konnte nicht vom Server geladen werden.\nStatus: %1").arg(r.status),
                     quendal::tr("Fehler"));
        return;
    }
    // Made on first use, and again after delete_temp_files() has dropped it.
    if (!temp_dir_ || !temp_dir_->isValid())
        temp_dir_ = std::make_unique<QTemporaryDir>();
    QString name = safe_base_name(file);
    if (name.isEmpty())
        name = QStringLiteral("dokument.pdf");
    const QString path = temp_dir_->isValid() ? temp_dir_->filePath(name) : QString();
    QString error;
    if (path.isEmpty() || !write_file_atomic(path, r.body, true, &error)) {
        msg::warning(this, quendal::tr("Datei konnte nicht geladen werden:\n%1").arg(error), quendal::tr("Fehler"));
        return;
    }
    temp_files_.append(path);

    const QJsonObject internal{{QStringLiteral("email"), QStringLiteral("intern")},
                               {QStringLiteral("name"), QStringLiteral("Intern")}};
    // The internal account comes first and is always there. An administrator with two own and
    // three practice accounts gets 1 + 2 + 3 = 6; if either list is not an array, ok is false and
    // only the internal one is offered.
    QJsonArray accounts{internal};
    {
        const QJsonObject user = config::user();
        const QJsonValue own = servcon::get_jsondata(QStringLiteral("settings/usermail/user"),
                                                     encode_segment(json_text(user.value(QStringLiteral("id")))));
        bool ok = own.isArray();
        QJsonArray found = own.toArray();
        if (ok && user.value(QStringLiteral("role")).toString().compare(QLatin1String("admin"), Qt::CaseInsensitive) == 0) {
            const QJsonValue practice = servcon::get_jsondata(QStringLiteral("settings/praxismail/all"), QString());
            ok = practice.isArray();
            for (const QJsonValue& a : practice.toArray())
                found.append(a);
        }
        if (ok) {
            for (const QJsonValue& a : found)
                accounts.append(a);
        }
    }

    QVariantMap args;
    args.insert(keys::arg::kMode, QStringLiteral("compose"));
    args.insert(keys::arg::kAccounts, accounts.toVariantList());
    args.insert(keys::arg::kAccount, internal.toVariantMap());
    args.insert(keys::arg::kAttachments, QStringList{path});
    QDialog* dialog = open_window(keys::window::kEmailCompose, args);
    if (!dialog)
        return;
    const bool accepted = dialog->exec() == QDialog::Accepted;
    QJsonObject data;
    if (accepted)
        contract::call_r(dialog, keys::contract::kGetEmailData, &data);
    dialog->deleteLater();
    if (!accepted)
        return;
    const auto send = Registry::instance().service<EmailSendService>(keys::service::kEmailSend);
    // A missing service, an empty one and one that returns false lead to the same notice.
    if (!send || !*send || !(*send)(data, QStringLiteral("compose")))
        msg::info(this, quendal::tr("Email-Client-Tab nicht verfügbar."), quendal::tr("Hinweis"));
}

void PdfViewer::fax_file(DocumentTab* tab)
{
    if (!tab)
        return;
    QVariantMap args;
    args.insert(keys::arg::kFile, tab->file());
    if (DocumentSidebar* form = tab->sidebar()) {
        // Left out when unknown, so the fax window can tell a missing number from a real one.
        if (const std::optional<qint64> n = form->patient_number())
            args.insert(keys::arg::kPatnum, *n);
    }
    if (QDialog* dialog = open_window(keys::window::kFaxSend, args)) {
        dialog->exec();
        dialog->deleteLater();
    }
}

void PdfViewer::share_with_patient(DocumentTab* tab)
{
    if (!tab)
        return;
    DocumentSidebar* form = tab->sidebar();
    const std::optional<qint64> patnum = form ? form->patient_number() : std::nullopt;
    if (!patnum) {
        msg::info(this,
                  quendal::tr("Das Dokument ist keinem Patienten zugeordnet. Bitte zuerst zuordnen und speichern."),
                  quendal::tr("An Patient senden"));
        return;
    }
    QVariantMap args;
    args.insert(keys::arg::kKind, QStringLiteral("download"));
    args.insert(keys::arg::kPatnum, *patnum);
    args.insert(keys::arg::kFile, tab->file());
    // form cannot be null here, because patnum has a value only when there was a form.
    args.insert(keys::arg::kTitle, form->remarks_title());
    if (QDialog* dialog = open_window(keys::window::kDocumentShare, args)) {
        dialog->exec();
        dialog->deleteLater();
    }
}

void PdfViewer::delete_file(DocumentTab* tab)
{
    if (!tab)
        return;
    // The question lets events run; the tab may be gone when it is answered.
    const QPointer<DocumentTab> own(tab);
    const QString file = tab->file();
    if (!msg::ask(this, quendal::tr("Löschen"), quendal::tr("Sind Sie sicher, dass Sie die Datei löschen möchten?"),
                  QMessageBox::No))
        return;
    delete_from_server(file, own);
}

// Deletes the document on the server and closes the tab that showed it, if it is still there;
// on_pdf_download_error() passes nullptr because no tab was made. Success needs both an ok reply
// and the message "success". Otherwise an error is shown and the tab stays open.
void PdfViewer::delete_from_server(const QString& file, const QPointer<DocumentTab>& shown_in)
{
    const servcon::ApiReply reply = servcon::delete_item(QStringLiteral("pfile"), encode_segment(file));
    const QJsonValue answer = reply.value;
    if (reply.ok && answer.toObject().value(QStringLiteral("message")).toString() == QLatin1String("success")) {
        if (const int index = shown_in ? tabs_->indexOf(shown_in.data()) : -1; index >= 0)
            close_current_tab(index);
        msg::info(this, quendal::tr("Die Datei \"%1\" wurde erfolgreich gelöscht.").arg(file),
                  quendal::tr("Gelöscht"));
        return;
    }
    // Null, undefined, an empty object and an empty string count as no answer; another body is
    // shown as JSON text.
    const bool empty = answer.isNull() || answer.isUndefined() || (answer.isObject() && answer.toObject().isEmpty())
                       || (answer.isString() && answer.toString().isEmpty());
    const QString why = !reply.ok ? reply.error() : empty ? quendal::tr("Keine Antwort vom Server") : json_text(answer);
    msg::warning(this, quendal::tr("Beim Löschen trat ein Fehler auf:\n%1").arg(why), quendal::tr("Fehler"));
}

void PdfViewer::hide_unhide(DocumentTab* tab)
{
    if (tab)
        tab->set_sidebar_collapsed(!tab->sidebar_collapsed());
}

// ---- closing

void PdfViewer::close_current_tab(int index)
{
    // A negative index means the current tab. With no tabs currentIndex() is -1 as well, and the
    // next test ends the call.
    if (index < 0)
        index = tabs_->currentIndex();
    if (index < 0 || index >= tabs_->count())
        return;
    // The last tab is not removed; the window is closed around it, and open_in_viewer() later
    // replaces the hidden window.
    if (tabs_->count() == 1) {
        speech::stop_within(this);
        delete_temp_files();
        cleanup_views();
        close();
        return;
    }
    QWidget* page = tabs_->widget(index);
    speech::stop_within(page);
    tabs_->removeTab(index);
    if (auto* view = qobject_cast<NativePdfViewer*>(page))
        view->cleanup();
    else if (auto* tab = qobject_cast<DocumentTab*>(page))
        tab->view()->cleanup();
    // removeTab() does not delete the page. Deletion is deferred because the call may come from
    // inside it, as with the toolbar's delete button.
    page->deleteLater();
}

// May run more than once, on closing and again from the destructor; the emptied list and pointer
// leave the later run nothing to do.
void PdfViewer::delete_temp_files()
{
    for (const QString& path : std::as_const(temp_files_))
        QFile::remove(path);
    temp_files_.clear();
    temp_dir_.reset(); // removes the private folder
}

// A page is a bare PDF view, a DocumentTab around one, or a web page, which matches neither cast
// and is left alone. The tabs themselves stay in place.
void PdfViewer::cleanup_views()
{
    for (int i = 0; i < tabs_->count(); ++i) {
        QWidget* page = tabs_->widget(i);
        if (auto* view = qobject_cast<NativePdfViewer*>(page))
            view->cleanup();
        else if (auto* tab = qobject_cast<DocumentTab*>(page)) {
            tab->view()->cleanup();
            if (tab->sidebar())
                tab->sidebar()->cancel_search();
        }
    }
}

void PdfViewer::closeEvent(QCloseEvent* event)
{
    speech::stop_within(this);
    delete_temp_files();
    cleanup_views();
    // Hidden, not destroyed: the next opener replaces the window.
    event->accept();
}

void PdfViewer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        close_current_tab();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Opens a blank web tab on a double click in the strip beside the tab bar. With a bar 400 wide and
// 30 high at the top left, a click at (600, 12) counts, since 12 lies between 0 and 29 and the
// point is outside the bar; one at (600, 200) is below it and does not. The event is passed on in
// either case.
bool PdfViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == tabs_ && event->type() == QEvent::MouseButtonDblClick) {
        const auto* me = static_cast<QMouseEvent*>(event);
        const QRect bar = tabs_->tabBar()->geometry();
        if (me->position().y() >= bar.top() && me->position().y() <= bar.bottom()
            && !bar.contains(me->position().toPoint()))
            open_blank_web_tab();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the opening rule

void open_in_viewer(const viewer::OpenRequest& request)
{
    // Widgets may be touched only on the GUI thread, so a call from another thread posts a copy of
    // the request there and returns.
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread()) {
        WorkerKeeper::post_to_gui([request] { open_in_viewer(request); });
        return;
    }
    auto* open = qobject_cast<PdfViewer*>(config::pdfdlg());
    // A closed window is only hidden, so a hidden one counts as gone and is replaced, as is a
    // widget of another type.
    if (!open || open->isHidden()) {
        if (QWidget* old = config::pdfdlg())
            old->deleteLater();
        // The constructor opens the request itself, so open_new() is called only for a window that
        // is already there.
        auto* window = new PdfViewer(request, request.right);
        // Without this, closing the viewer as the last visible window could end the program.
        window->setAttribute(Qt::WA_QuitOnClose, false);
        config::set_pdfdlg(window);
        window->show();
        return;
    }
    open->open_new(request);
    open->raise();
    open->activateWindow();
}

} // namespace quendal::fileviewer
