#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

// The desktop's default handlers (browser, mail program, PDF reader) behind
// one small interface, so tests record instead of opening.
namespace quendal {

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    virtual bool open_url(const QUrl& url) = 0;
};

// QDesktopServices.
class SystemDesktopOpener : public DesktopOpener {
public:
    bool open_url(const QUrl& url) override;
};

// Keeps what would have been opened.
class RecordingDesktopOpener : public DesktopOpener {
public:
    bool open_url(const QUrl& url) override
    {
        opened.append(url);
        return answer;
    }
    QList<QUrl> opened;
    bool answer = true;
};

// Replaces the process's opener (nullptr: the system's again).
void set_desktop_opener(std::shared_ptr<DesktopOpener> opener);
DesktopOpener& desktop_opener();

// An address from outside data (the server, a peer, a document): only http,
// https and mailto go to the desktop; anything else (file:, javascript:,
// data:, an address without scheme) is refused and false returned.
bool open_outside_url(const QUrl& url);
bool open_outside_url(const QString& text);
// A file the client wrote itself (an export, a downloaded copy): an
// existing regular file given by its absolute path. A file marked executable
// is refused: the client never writes one, and a handler might run it.
bool open_own_file(const QString& path);

} // namespace quendal
