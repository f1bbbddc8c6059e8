/*
 * Makes the archive available to the rest of the program through the registry and a few hooks.
 * register_archive sets how documents are opened and how the viewer gets its sidebar, then
 * registers tabs, scanning, exchange, import, windows and a settings page as factories that build
 * their widget only when asked. prepare_web_engine stands apart, as it must run before the
 * QApplication exists.
 */
#include "archive/archive_register.h"

#include "archive/batchai/ai_settings_widget.h"
#include "archive/batchai/batch_ai_dialog.h"
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/intake/archive_scan_register.h"
#include "archive/legacyimport/quendal_import_tool.h"
#include "archive/viewer/fileviewer.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/search/record_search_dialog.h"
#include "archive/share/document_share_dialog.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"

#include <QCoreApplication>

#include <unistd.h>

namespace quendal {

void prepare_web_engine()
{
    // Chromium refuses to start its sandbox as root, so it is switched off for that user only. A
    // value already set in the environment is left alone.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Qt takes this attribute into account only if it is set before the application object is
    // constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void register_archive()
{
    viewer::set_opener(&fileviewer::open_in_viewer);
    fileviewer::set_sidebar_factory([](const QString& file) -> fileviewer::SidebarBuilder {
        // Reading and building are two steps: the reads happen when the factory is called, and the
        // returned builder carries them by value. The builder can therefore run later on the GUI
        // thread, where widgets have to be created, without reading again.
        const SidebarScrollArea::Reads reads = SidebarScrollArea::read(file);
        return [file, reads](QWidget* parent) -> fileviewer::DocumentSidebar* {
            return SidebarScrollArea::make(file, reads, parent);
        };
    });
    register_archiv_tab();
    register_scan();
    aw::register_exchange();
    register_legacy_import();
    // The main window's search over the whole archive; documents open in the
    // viewer with the sidebar collapsed.
    Registry::instance().add(Host::Window, keys::window::kRecordSearch,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return show_record_search(parent); });
    // The server's keywording run: the whole archive without args, one
    // patient's documents with kPatnum and kLabel.
    Registry::instance().add(Host::Window, keys::window::kBatchAi, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        // Tests for the key itself, because a missing number would convert to 0 and be taken for a
        // patient. An empty optional stands for the whole archive.
        std::optional<qint64> patnum;
        if (args.contains(keys::arg::kPatnum))
            patnum = args.value(keys::arg::kPatnum).toLongLong();
        return new BatchAiDialog(parent, patnum, args.value(keys::arg::kLabel).toString());
    });
    // Secure links for one patient: kKind "download" (kFile, kTitle) or
    // "upload" (kLabel, kPurpose).
    Registry::instance().add(Host::Window, keys::window::kDocumentShare,
                             [](QWidget* parent, const QVariantMap& args) -> QWidget* {
                                 // Arguments the caller leaves out arrive as empty strings, and a
                                 // missing patient number as 0.
                                 return new DocumentShareDialog(
                                     parent, args.value(keys::arg::kKind).toString(),
                                     args.value(keys::arg::kPatnum).toLongLong(), args.value(keys::arg::kFile).toString(),
                                     args.value(keys::arg::kTitle).toString(), args.value(keys::arg::kLabel).toString(),
                                     args.value(keys::arg::kPurpose).toString());
                             });
    Registry::instance().add(Host::SettingsPage, keys::settings::kKi,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new AiSettingsWidget(parent); });
}

} // namespace quendal
