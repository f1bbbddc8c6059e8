#pragma once
// Requests the assembled client makes on the GUI thread while a road runs.
// A request there, read or write, holds every window until its answer or
// its time-out; one made by the client (a click, a timer, a signal: the
// event system dispatched it) that is not on tests/app/gui_thread_requests.txt
// fails the road program, naming the route, the window and the code that
// sent it. Requests the test itself sends to set up or check the demo (its
// own functions, lambdas and support libraries) count for nothing; client
// code the test calls directly is surveyed, never failed. Every line of the
// list names its reason: a line without one fails the program too.

#include "core/net/gui_thread.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QWidget>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace quendal::road {

class GuiThreadRequests {
public:
    struct Seen {
        int count = 0;
        QString where;  // the client's frames that sent it
        QString window; // the window in front
    };

    void install()
    {
        load_list();
        http::gui_thread::set_hook([this](const QByteArray& method, const QString& route) {
            const Caller c = caller();
            if (c.test && c.frames.isEmpty())
                return;
            // Client code the test called itself: surveyed, never failed.
            Seen& s = (c.test ? direct_ : seen_)[QString::fromLatin1(method) + QLatin1Char(' ') + route];
            if (s.count++ == 0) {
                s.where = c.frames.join(QStringLiteral(" < "));
                s.window = front_window();
            }
        });
    }

    void uninstall() { http::gui_thread::set_hook({}); }

    // "METHOD route" of the requests that the list does not hold, with where
    // they came from; and the list's lines that give no reason.
    QStringList unlisted() const
    {
        QStringList out = bad_lines_;
        for (auto it = seen_.cbegin(); it != seen_.cend(); ++it)
            if (!listed_.contains(it.key()))
                out << QStringLiteral("%1 (%2x, window %3, from %4)")
                           .arg(it.key())
                           .arg(it->count)
                           .arg(it->window, it->where);
        return out;
    }

    static QString list_path()
    {
        return qEnvironmentVariable("QUENDAL_SOURCE_DIR") + QStringLiteral("/tests/app/gui_thread_requests.txt");
    }

    // One line per method and route: writes first, then reads by count.
    QStringList survey() const
    {
        QStringList writes, reads;
        for (const auto* map : {&seen_, &direct_})
            for (auto it = map->cbegin(); it != map->cend(); ++it) {
                const bool read = it.key().startsWith(QLatin1String("GET ")) || it.key().startsWith(QLatin1String("HEAD "));
                const QString kind = map == &direct_ ? QStringLiteral("test-called")
                    : listed_.contains(it.key())    ? QString::fromLatin1(read ? "read-listed" : "write-listed")
                                                    : QString::fromLatin1(read ? "read" : "write");
                const QString line = QStringLiteral("%1 %2 %3 | %4 | %5")
                                         .arg(kind)
                                         .arg(it->count, 4)
                                         .arg(it.key(), it->window, it->where);
                (read ? reads : writes) << line;
            }
        return writes + reads;
    }

private:
    QMap<QString, Seen> seen_;
    QMap<QString, Seen> direct_;
    QHash<QString, QString> listed_; // "METHOD route" → why
    QStringList bad_lines_;          // lines of the list it cannot take

    void load_list()
    {
        QFile f(list_path());
        if (!f.open(QIODevice::ReadOnly)) {
            bad_lines_ << QStringLiteral("list not readable: %1").arg(f.fileName());
            return;
        }
        static const QStringList methods = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};
        int number = 0;
        for (const QByteArray& raw : f.readAll().split('\n')) {
            ++number;
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // A reason is a sentence, not a word.
            if (parts.size() < 5 || !methods.contains(parts[0])) {
                bad_lines_ << QStringLiteral("%1:%2 needs \"METHOD route why\": %3").arg(f.fileName()).arg(number).arg(line);
                continue;
            }
            const QString key = parts[0] + QLatin1Char(' ') + parts[1];
            if (listed_.contains(key))
                bad_lines_ << QStringLiteral("%1:%2 lists %3 twice").arg(f.fileName()).arg(number).arg(key);
            listed_.insert(key, parts.mid(2).join(QLatin1Char(' ')));
        }
    }

    static QString front_window()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            w = QApplication::activeWindow();
        if (!w && QApplication::focusWidget())
            w = QApplication::focusWidget()->window();
        return w ? QString::fromLatin1(w->metaObject()->className()) : QStringLiteral("-");
    }

    struct Caller {
        bool test = false; // the test's own code sent it, or called what did
        QStringList frames;
    };

    static bool test_side(const Dl_info& info, const void* self_base)
    {
        if (info.dli_fbase == self_base)
            return true;
        const QString file = QString::fromLocal8Bit(info.dli_fname ? info.dli_fname : "");
        const QString build = qEnvironmentVariable("QUENDAL_BINARY_DIR");
        if (build.isEmpty() || !file.startsWith(build + QLatin1Char('/')))
            return false;
        const QString rel = file.mid(build.size() + 1);
        return rel.startsWith(QLatin1String("tests/")) || rel.startsWith(QLatin1String("tools/"));
    }

    static QString frame_name(const Dl_info& info, const void* address)
    {
        if (info.dli_sname) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                       std::free);
            QString n = QString::fromLatin1(status == 0 && name ? name.get() : info.dli_sname);
            const qsizetype paren = n.indexOf(QLatin1Char('('));
            if (paren > 0)
                n.truncate(paren);
            return n;
        }
        const QString file = QString::fromLocal8Bit(info.dli_fname ? info.dli_fname : "?");
        return QStringLiteral("%1+0x%2")
            .arg(file.section(QLatin1Char('/'), -1))
            .arg(quintptr(address) - quintptr(info.dli_fbase), 0, 16);
    }

    // Walks out from the transport: the request is the test's own when a
    // frame of the test comes before any of Qt's (the event system).
    static Caller caller()
    {
        Dl_info self{};
        dladdr(reinterpret_cast<const void*>(&GuiThreadRequests::front_window), &self);
        void* frames[128];
        const int n = ::backtrace(frames, 128);
        Caller c;
        int i = 0;
        Dl_info info{};
        // The hook and its std::function, up to the request layer.
        while (i < n && dladdr(frames[i], &info) && test_side(info, self.dli_fbase))
            ++i;
        QStringList names;
        qsizetype layer = 0; // past the request layer's last frame
        for (; i < n; ++i) {
            if (!dladdr(frames[i], &info))
                continue;
            if (test_side(info, self.dli_fbase)) {
                c.test = true;
                break;
            }
            const QString file = QString::fromLocal8Bit(info.dli_fname ? info.dli_fname : "");
            if (file.contains(QLatin1String("libQt6")))
                break;
            // The frame's return address lies after its call.
            const QString name = frame_name(info, static_cast<char*>(frames[i]) - 1);
            names << name;
            if (name.startsWith(QLatin1String("quendal::http::")) || name.startsWith(QLatin1String("quendal::servcon::"))
                || name.startsWith(QLatin1String("quendal::direct::")))
                layer = names.size();
        }
        for (qsizetype k = layer; k < names.size() && c.frames.size() < 4; ++k)
            if (c.frames.isEmpty() || c.frames.last() != names[k])
                c.frames << names[k];
        return c;
    }
};

} // namespace quendal::road
