#pragma once

#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace quendal::fileviewer {

// Addresses of the web tabs: the map service's place page (the address is
// appended) and the start page of a blank tab. Read from
// "~/.quendal/settings.json" (`map_service_url`, `web_start_page`); both
// default to the loopback host, so nothing leaves the machine unless the
// practice configures it.
QString map_service_url();
QString web_start_page();
// Overrides for tests; an empty text goes back to the settings file.
void set_web_addresses(const QString& map_url, const QString& start_page);

// The map place page for an address written with "+" for blanks.
QUrl place_url(const QString& address);

// Whether the web tab may go to this address: http, https and about:blank
// (sub-frames also the built-in PDF viewer's own frames). Local files, data,
// javascript and other schemes are refused, so no page reaches local content.
bool is_allowed_web_url(const QUrl& url, bool main_frame = true);

// The page of a web tab: drops the console, keeps to allowed addresses and
// hides the toolbar of the built-in PDF viewer on ".pdf" addresses.
class CustomWebEnginePage : public QWebEnginePage {
public:
    explicit CustomWebEnginePage(QWebEngineProfile* profile, QObject* parent = nullptr);

    // The script that hides the PDF viewer's controls.
    static QString pdf_hide_script();

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void set_pdf_script(bool on);
};

// An off-the-record profile shared by every web tab: no cookies, cache or
// history on disk; local files cannot be read by remote pages.
QWebEngineProfile* web_profile();

// The web view of a web tab at `url`.
QWebEngineView* make_web_view(const QUrl& url, QWidget* parent);

} // namespace quendal::fileviewer
