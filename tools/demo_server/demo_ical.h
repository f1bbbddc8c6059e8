#pragma once
// The demo server's reading of subscribed iCalendar feeds, as a practice
// server reads them: fetched from this machine only, decoded by charset,
// times converted to the practice's zone, and anything that is not a
// calendar refused with a German reason.

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <utility>

namespace quendal::demo {

inline constexpr qint64 kMaxFeedBytes = 4 * 1024 * 1024;
inline constexpr int kMaxFeedEvents = 2000;

// The text of a feed: the charset its Content-Type names, else UTF-8, else
// Windows-1252 (of which Latin-1's letters are a part).
QString decodeFeed(const QByteArray& body, const QByteArray& contentType = {});

struct FeedEvents {
    // title (one line), description, start_date, end_date
    // ("yyyy-MM-ddTHH:mm:ss", the practice's clock time), is_all_day
    QList<QJsonObject> events;
    int total = 0;   // readable events in the feed; more than kept when cut
    QString refusal; // why this is no calendar; empty for a calendar
    bool cut() const { return total > int(events.size()); }
};

// A fetched body read as a feed; `zone` is the practice's time zone. A
// repeated event (RRULE, RDATE, EXDATE) brings its occurrences within
// `span` (default: a year back to two years ahead of today, the span the
// demo's calendar serves), bounded by kMaxFeedEvents however it repeats.
FeedEvents readFeed(const QByteArray& body, const QByteArray& contentType = {},
                    const QByteArray& zone = "Europe/Berlin", const std::pair<QDate, QDate>& span = {});

struct FetchedFeed {
    int status = 0; // 0: no answer
    QByteArray body;
    QByteArray contentType;
    bool tooLarge = false; // stopped above kMaxFeedBytes
    QString refusal;       // set when nothing usable came back
};

// GET of a subscription's address (http, https or webcal), only on this
// machine: the demo never reaches out.
FetchedFeed fetchFeed(const QString& address);

// Fetched and read; the refusal of either step.
FeedEvents loadFeed(const QString& address);

// "Nur die ersten 2000 von 10000 Terminen übernommen." for a cut feed, else empty.
QString cutNote(const FeedEvents& feed);

} // namespace quendal::demo
