/*
 * Supplies the web tabs with their addresses, page class and shared profile. Addresses come from
 * an override if one is set, else from the settings file, else from a built-in default.
 * make_web_view puts a CustomWebEnginePage on the shared profile into a new view, and
 * is_allowed_web_url decides both its first address and each navigation the page is asked to
 * accept. On main-frame navigations the page also switches the script that hides the PDF viewer's
 * controls.
 */
#include "archive/viewer/fileviewer_web.h"

#include "core/fileutil.h"
#include "core/paths.h"
#include "core/net/urlcodec.h"

#include <QCoreApplication>
#include <QMutex>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace quendal::fileviewer {

namespace {

// The key by which set_pdf_script finds its own script again to remove it.
const QString kScriptName = QStringLiteral("custom-pdf-hide-toolbar");

// Guards both override strings, which are read and written as a pair of plain globals.
QMutex g_lock;
QString g_map_override;
QString g_start_override;

QString setting(const char* key, const QString& fallback)
{
    const QString v = read_json_object(config_dir() + QStringLiteral("/settings.json"))
                          .value(QLatin1String(key))
                          .toString()
                          .trimmed();
    // Only web addresses: a local file or a scheme handler is no start page.
    const QUrl url(v);
    if (v.isEmpty() || !url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return fallback;
    return v;
}

} // namespace

QString map_service_url()
{
    {
        // The inner scope releases the lock before the settings file is read.
        QMutexLocker lock(&g_lock);
        if (!g_map_override.isEmpty())
            return g_map_override;
    }
    return setting("map_service_url", QStringLiteral("http://127.0.0.1/maps/place/"));
}

QString web_start_page()
{
    {
        QMutexLocker lock(&g_lock);
        if (!g_start_override.isEmpty())
            return g_start_override;
    }
    return setting("web_start_page", QStringLiteral("http://127.0.0.1/"));
}

void set_web_addresses(const QString& map_url, const QString& start_page)
{
    QMutexLocker lock(&g_lock);
    g_map_override = map_url;
    g_start_override = start_page;
}

QUrl place_url(const QString& address)
{
    // "+" stands for a blank; every other character is encoded, so an
    // address cannot change the path or add a query.
    QStringList words = address.split(QLatin1Char('+'));
    // "Haus+1/2" is split into "Haus" and "1/2", and each part is encoded alone; encoding the
    // whole text would also encode the "+" that joins them.
    for (QString& w : words)
        w = encode_segment(w);
    // The words are appended directly, so a configured address must bring its own separator, like
    // the final "/" of the default. Strict parsing yields an invalid URL instead of a repaired
    // one, and is_allowed_web_url then refuses it.
    return QUrl(map_service_url() + words.join(QLatin1Char('+')), QUrl::StrictMode);
}

bool is_allowed_web_url(const QUrl& url, bool main_frame)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return url.isValid() && !url.host().isEmpty();
    // For "about:blank" the path is "blank"; other about pages are refused, in sub-frames too.
    if (scheme == QLatin1String("about"))
        return url.path() == QLatin1String("blank");
    // The built-in PDF viewer runs in frames of its own scheme; local files
    // and other engine schemes stay closed.
    return !main_frame && (scheme == QLatin1String("chrome-extension") || scheme == QLatin1String("blob"));
}

CustomWebEnginePage::CustomWebEnginePage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    // The built-in viewer needs the plugin attribute above as well as this one.
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, true);
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    // Stops scripts from opening windows by themselves; a link the user clicks can still ask for
    // one and ends in createWindow.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
}

QString CustomWebEnginePage::pdf_hide_script()
{
    // The style element's id makes add() harmless to repeat. At document creation there may be no
    // head yet, hence the fallback to the root element and the second try after 100 ms. After 500
    // ms a toolbar that is found is also hidden directly.
    return QStringLiteral(R"JS((function () {
  var ID = 'custom-pdf-hide-toolbar';
  var CSS = '#toolbar, viewer-pdf-toolbar, viewer-toolbar, #download, #print, ' +
            'viewer-download-controls, viewer-page-selector, #pageselector, ' +
            'cr-icon-button#menuButton, viewer-toolbar-dropdown, #menu { display: none !important; }';
  function add() {
    if (document.getElementById(ID)) return;
    var style = document.createElement('style');
    style.id = ID;
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }
  add();
  setTimeout(function () { if (!document.getElementById(ID)) add(); }, 100);
  setTimeout(function () {
    var bar = document.getElementById('toolbar') || document.querySelector('viewer-pdf-toolbar');
    if (bar) bar.style.display = 'none';
  }, 500);
})();)JS");
}

void CustomWebEnginePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                                   const QString&)
{
    // Pages of the map service are chatty; their console is of no use here.
}

bool CustomWebEnginePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame)
{
    if (!is_allowed_web_url(url, is_main_frame))
        return false;
    // Switched before the navigation is accepted, so that the script is in place when the new
    // document is created. Only the path counts: "/a.PDF?x=1" matches, "/view?f=a.pdf" does not.
    // Sub-frames leave the choice made for the main document alone.
    if (is_main_frame)
        set_pdf_script(url.path().endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive));
    return true;
}

QWebEnginePage* CustomWebEnginePage::createWindow(WebWindowType)
{
    // Pop-ups stay in this tab.
    return this;
}

void CustomWebEnginePage::set_pdf_script(bool on)
{
    QWebEngineScriptCollection& scripts = this->scripts();
    // The collection accepts several scripts of one name, so without this removal each further PDF
    // would add another copy.
    for (const QWebEngineScript& s : scripts.find(kScriptName))
        scripts.remove(s);
    if (!on)
        return;
    QWebEngineScript script;
    script.setName(kScriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The viewer runs in frames of its own, which a script for the main frame alone would not
    // reach.
    script.setRunsOnSubFrames(true);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(pdf_hide_script());
    scripts.insert(script);
}

QWebEngineProfile* web_profile()
{
    // Off the record: nothing of a visited page is kept on disk.
    static QWebEngineProfile* profile = [] {
        // A profile constructed without a storage name is off the record. The application object
        // owns it, so that must exist before the first call, and the pointer is dead once it is
        // destroyed.
        auto* p = new QWebEngineProfile(QCoreApplication::instance());
        p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        return p;
    }();
    return profile;
}

QWebEngineView* make_web_view(const QUrl& url, QWidget* parent)
{
    auto* view = new QWebEngineView(parent);
    // The view owns the page, so both go together; the profile has to outlive every page made on
    // it.
    auto* page = new CustomWebEnginePage(web_profile(), view);
    view->setPage(page);
    // Loaded after setPage(), since an address set earlier would go to the page being replaced.
    view->setUrl(is_allowed_web_url(url) ? url : QUrl(QStringLiteral("about:blank")));
    return view;
}

} // namespace quendal::fileviewer
