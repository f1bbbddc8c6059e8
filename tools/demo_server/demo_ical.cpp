/*
 * Turns the address of a subscribed calendar into a bounded list of event objects. loadFeed runs
 * fetchFeed and then readFeed; each reports failure by filling `refusal`, and a refusal from the
 * fetch ends the path there. readFeed turns away empty and HTML bodies, decodes the rest to UTF-8,
 * parses it with libical and adds each usable VEVENT, once or as its occurrences. The libical work
 * runs under one process-wide mutex, while fetching and decoding stay outside it. `total` goes on
 * counting after the event list is full, which is how cutNote knows that something was left out.
 */
#include "tools/demo_server/demo_ical.h"

#include "tests/support/fakeserver.h"

#include <QDateTime>
#include <QList>

#include <algorithm>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <httplib.h>

extern "C" {
#include <libical/ical.h>
}

namespace quendal::demo {

namespace {

// libical keeps its error state and zone tables process-wide.
QMutex& ical_mutex()
{
    static QMutex m;
    return m;
}

// Windows-1252 at 0x80..0x9f; the bytes it leaves free stay C1 controls.
constexpr char16_t kCp1252High[32] = {0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
                                      0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008d, 0x017d, 0x008f,
                                      0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                      0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

// Each byte becomes exactly one character, so this cannot fail and serves as the last resort.
// Outside 0x80 to 0x9f the byte is the code point: 0xfc is ü, while 0x80 takes entry 0 of the
// table, the euro sign.
QString from_cp1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar c = uchar(bytes.at(i));
        out[i] = QChar(c >= 0x80 && c < 0xa0 ? kCp1252High[c - 0x80] : char16_t(c));
    }
    return out;
}

// Stateless makes a sequence cut off at the end an error too, instead of waiting for more input.
// The decoding happens when the result becomes a QString, so hasError must be asked after that.
std::optional<QString> strict_utf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

// From `text/calendar; charset="ISO-8859-1"` this gives "iso-8859-1". It is empty when no charset
// is named, and lower case because the caller compares literally.
QByteArray declared_charset(const QByteArray& contentType)
{
    static const QRegularExpression re(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9_.:-]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(QString::fromLatin1(contentType)).captured(1).toLatin1().toLower();
}

// A title is one line: a line break in it becomes a blank.
QString one_line(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return QString(text).replace(breaks, QStringLiteral(" ")).trimmed();
}

// Every kind but the summary is read with the description getter, so pass only these two kinds.
// The text is copied out, because libical's string belongs to the component.
QString text_of(icalcomponent* event, icalproperty_kind kind)
{
    icalproperty* p = icalcomponent_get_first_property(event, kind);
    const char* value = !p ? nullptr
                           : kind == ICAL_SUMMARY_PROPERTY ? icalproperty_get_summary(p)
                                                           : icalproperty_get_description(p);
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

// Gives an invalid QDateTime for anything Qt cannot hold, such as libical's null time or second
// 60, so callers check isValid. With UTC as the label, differences are plain clock differences,
// without daylight saving jumps.
QDateTime clock_time(const icaltimetype& t)
{
    const QDate date(t.year, t.month, t.day);
    const QTime time = t.is_date ? QTime(0, 0) : QTime(t.hour, t.minute, t.second);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC); // the demo keeps clock times, labelled UTC
}

// In the practice's zone; a floating time (no zone) is already its clock time.
icaltimetype in_zone(icaltimetype t, icaltimezone* practice)
{
    // An all-day date is not converted, as that could move it to a neighbouring day. Without a
    // known practice zone, times stay as they are. In summer, 08:00 UTC becomes 10:00 for
    // Europe/Berlin.
    if (t.is_date || !t.zone || !practice)
        return t;
    return icaltime_convert_to_zone(t, practice);
}

bool looks_like_html(const QByteArray& trimmed, const QByteArray& contentType)
{
    return contentType.trimmed().toLower().startsWith("text/html") || trimmed.startsWith('<');
}

} // namespace

QString decodeFeed(const QByteArray& raw, const QByteArray& contentType)
{
    // A UTF-8 byte order mark outranks the declared charset, and its three bytes are dropped.
    if (raw.startsWith("\xef\xbb\xbf"))
        return strict_utf8(raw.mid(3)).value_or(from_cp1252(raw.mid(3)));
    const QByteArray charset = declared_charset(contentType);
    // Feeds labelled Latin-1 are Windows-1252 in practice (as browsers read them).
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "windows-1252"
        || charset == "cp1252")
        return from_cp1252(raw);
    // UTF-8 and ASCII labels skip this and go to the check below, which still falls back when the
    // label is wrong. A charset Qt does not know, or one the bytes do not fit, ends there as well.
    if (!charset.isEmpty() && charset != "utf-8" && charset != "utf8" && charset != "us-ascii") {
        QStringDecoder declared(charset.constData());
        if (declared.isValid()) {
            const QString text = declared.decode(raw);
            if (!declared.hasError())
                return text;
        }
    }
    // Undeclared or mislabelled: UTF-8 when it reads as such.
    if (auto text = strict_utf8(raw))
        return *text;
    return from_cp1252(raw);
}

// An event that cannot be used is skipped without a refusal, so a calendar without usable events
// gives an empty list and an empty `refusal`.
FeedEvents readFeed(const QByteArray& body, const QByteArray& contentType, const QByteArray& zone,
                    const std::pair<QDate, QDate>& span)
{
    FeedEvents out;
    const QByteArray trimmed = body.trimmed();
    if (trimmed.isEmpty()) {
        out.refusal = QStringLiteral("Die Adresse liefert eine leere Antwort, keinen Kalender.");
        return out;
    }
    if (looks_like_html(trimmed, contentType)) {
        out.refusal = QStringLiteral("Die Adresse liefert eine Webseite, keinen iCal-Kalender "
                                     "(vielleicht eine Anmeldeseite).");
        return out;
    }
    // libical is given UTF-8 whatever the feed's charset was. The second trim removes blanks that
    // stood behind a byte order mark.
    const QByteArray utf8 = decodeFeed(trimmed, contentType).trimmed().toUtf8();
    if (utf8.left(15).toUpper() != "BEGIN:VCALENDAR") {
        out.refusal = QStringLiteral("Die Adresse liefert keinen iCal-Kalender.");
        return out;
    }
    QMutexLocker lock(&ical_mutex());
    icalcomponent* root = icalparser_parse_string(utf8.constData());
    // A root of another kind is still owned here and has to be freed before leaving.
    if (!root || icalcomponent_isa(root) != ICAL_VCALENDAR_COMPONENT) {
        if (root)
            icalcomponent_free(root);
        out.refusal = QStringLiteral("Die Adresse liefert keinen lesbaren iCal-Kalender.");
        return out;
    }
    icaltimezone* practice = icaltimezone_get_builtin_timezone(zone.constData());
    // Repeated events count in the span the calendar serves around today.
    const QDate today = QDate::currentDate();
    // Each end falls back by itself, so a span with only one valid date keeps that date.
    const QDate spanFrom = span.first.isValid() ? span.first : today.addYears(-1);
    const QDate spanTo = span.second.isValid() ? span.second : today.addYears(2);
    for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        const QString title = one_line(text_of(ev, ICAL_SUMMARY_PROPERTY));
        // TZID is looked up in the feed's VTIMEZONEs, then among libical's zones.
        const icaltimetype start = icalcomponent_get_dtstart(ev);
        // Events without a title or a usable start are dropped and do not count in `total`.
        if (title.isEmpty() || icaltime_is_null_time(start) || !icaltime_is_valid_time(start))
            continue;
        const icaltimetype end = icalcomponent_get_dtend(ev); // DURATION counts too
        const QString description = text_of(ev, ICAL_DESCRIPTION_PROPERTY);
        // One occurrence starting at `at` (the event's own zone), as long as the event.
        const auto add = [&](const icaltimetype& at, bool inSpanOnly) {
            const QDateTime from = clock_time(in_zone(at, practice));
            if (!from.isValid())
                return;
            const QDateTime firstFrom = clock_time(in_zone(start, practice));
            // The length comes from the event's first occurrence: 09:00 to 10:30 is 5400 seconds,
            // so one starting at 09:00 a week later ends at 10:30 too. A missing end, or one
            // before the start, gives length 0.
            QDateTime to = icaltime_is_null_time(end) ? firstFrom : clock_time(in_zone(end, practice));
            if (!to.isValid() || to < firstFrom)
                to = firstFrom;
            to = from.addSecs(firstFrom.secsTo(to));
            // An occurrence counts if any part of it touches the span. Events that do not repeat
            // are passed with false and are kept whatever their date.
            if (inSpanOnly && (to.date() < spanFrom || from.date() > spanTo))
                return;
            // Counted before the cap is checked, so that `total` can exceed the kept events.
            ++out.total;
            if (out.events.size() >= kMaxFeedEvents)
                return;
            // From the 3rd to an end date of the 5th, the event ends on the 4th at 23:59:59.
            // Without an end, a day is added first, so it ends on the 3rd at 23:59:59.
            if (start.is_date) // an exclusive end date: the last day runs to 23:59:59
                to = (to > from ? to : from.addDays(1)).addSecs(-1);
            out.events.append(QJsonObject{{"title", title},
                                          {"description", description},
                                          {"start_date", from.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
                                          {"end_date", to.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
                                          {"is_all_day", bool(start.is_date)}});
        };
        icalproperty* rrule = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY);
        icalproperty* rdate = icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY);
        if (!rrule && !rdate) {
            add(start, false);
            continue;
        }
        // The occurrences: DTSTART, the RRULE's and the RDATEs, less the EXDATEs.
        QList<icaltimetype> excluded;
        for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY))
            excluded.append(icalproperty_get_exdate(p));
        // An EXDATE without a clock time removes what falls on its date; one with a clock time has
        // to match the moment as well.
        const auto is_excluded = [&excluded](icaltimetype t) {
            for (const icaltimetype& x : excluded)
                if (icaltime_compare_date_only(x, t) == 0 && (x.is_date || icaltime_compare(x, t) == 0))
                    return true;
            return false;
        };
        // A time that cannot be read counts as past the span, so it ends the walk through the
        // rule.
        const auto past_span = [&](const icaltimetype& t) {
            const QDateTime at = clock_time(in_zone(t, practice));
            return !at.isValid() || at.date() > spanTo;
        };
        QList<icaltimetype> starts;
        if (rrule) {
            // Bounded: COUNT=2147483647 or FREQ=SECONDLY stop at the span's
            // end, the event cap or a fixed number of steps, whichever first.
            constexpr int kMaxSteps = 200000;
            icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(rrule), start);
            // Goes one over the cap, so that a full list can still show as cut. The step limit
            // also counts occurrences that are excluded or lie before the span.
            for (int step = 0; it && step < kMaxSteps && starts.size() <= kMaxFeedEvents; ++step) {
                icaltimetype next = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(next))
                    break;
                // Gives the occurrence the start's zone; without one, in_zone would take it for a
                // floating time and not convert it.
                next.zone = start.zone;
                if (past_span(next))
                    break;
                if (!is_excluded(next)) {
                    const QDateTime at = clock_time(in_zone(next, practice));
                    // A start on the day before the span may run into it, so it is collected here
                    // and `add` decides by its actual end.
                    if (at.isValid() && at.date().addDays(1) >= spanFrom)
                        starts.append(next);
                }
            }
            if (it)
                icalrecur_iterator_free(it);
        } else if (!is_excluded(start)) {
            // With RDATEs alone no rule iterator supplies DTSTART, so it is added here.
            starts.append(start);
        }
        for (icalproperty* p = rdate; p; p = icalcomponent_get_next_property(ev, ICAL_RDATE_PROPERTY)) {
            // An RDATE holds either a time or a period. Of a period only the start is used, as
            // `add` gives each occurrence the event's own length.
            icaltimetype t = icalproperty_get_rdate(p).time;
            if (icaltime_is_null_time(t))
                t = icalproperty_get_rdate(p).period.start;
            if (icaltime_is_null_time(t) || is_excluded(t))
                continue;
            if (!t.zone)
                t.zone = start.zone;
            starts.append(t);
        }
        // RDATEs were appended behind the rule's dates; sorting lets the cap keep the earliest
        // occurrences of this event.
        std::sort(starts.begin(), starts.end(),
                  [](const icaltimetype& a, const icaltimetype& b) { return icaltime_compare(a, b) < 0; });
        for (const icaltimetype& t : std::as_const(starts))
            add(t, true);
    }
    // Must stay behind the last conversion: the zones that the times point to can belong to the
    // feed's own VTIMEZONEs, which are freed with the root.
    icalcomponent_free(root);
    return out;
}

FetchedFeed fetchFeed(const QString& address)
{
    FetchedFeed out;
    QUrl url(address.trimmed());
    if (url.scheme() == QLatin1String("webcal"))
        url.setScheme(QStringLiteral("http"));
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        out.refusal = QStringLiteral("Die Adresse muss mit http, https oder webcal beginnen.");
        return out;
    }
    // Checked before the client exists, so a refused address causes no connection.
    if (!test::isLoopbackHost(url.host())) {
        out.refusal = QStringLiteral("Die Demo ruft nur Kalender auf diesem Rechner ab (127.0.0.1).");
        return out;
    }
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    QString host = url.host();
    // QUrl gives an IPv6 host without brackets, but the address needs them in front of the port:
    // ::1 becomes [::1].
    if (host.contains(QLatin1Char(':')))
        host = QStringLiteral("[%1]").arg(host);
    httplib::Client client(QStringLiteral("%1://%2:%3").arg(url.scheme(), host).arg(port).toStdString());
    client.set_connection_timeout(3);
    client.set_read_timeout(5);
    // A redirect could lead to a host that the check above has not seen. It is not followed, and a
    // 302 ends as an error answer below.
    client.set_follow_location(false);
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    const auto res = client.Get(
        path.toStdString(), httplib::Headers{},
        [&out](const httplib::Response& r) {
            out.status = r.status;
            out.contentType = QByteArray::fromStdString(r.get_header_value("Content-Type"));
            return true;
        },
        [&out](const char* data, size_t size) {
            // Tested before appending, so the body never grows beyond kMaxFeedBytes.
            if (out.body.size() + qint64(size) > kMaxFeedBytes) {
                out.tooLarge = true;
                return false; // the rest is never read
            }
            out.body.append(data, qsizetype(size));
            return true;
        });
    // Asked first, because stopping the download also leaves `res` without a response and would
    // otherwise read as unreachable.
    if (out.tooLarge)
        out.refusal = QStringLiteral("Der Kalender ist größer als %1 MB und wird nicht übernommen.")
                          .arg(kMaxFeedBytes / (1024 * 1024));
    else if (!res)
        out.refusal = QStringLiteral("Die Adresse ist nicht erreichbar.");
    else if (out.status != 200)
        out.refusal = QStringLiteral("Die Adresse antwortet mit dem Fehler %1 statt eines Kalenders.").arg(out.status);
    return out;
}

FeedEvents loadFeed(const QString& address)
{
    const FetchedFeed fetched = fetchFeed(address);
    if (!fetched.refusal.isEmpty()) {
        FeedEvents out;
        out.refusal = fetched.refusal;
        return out;
    }
    // Uses readFeed's default zone and span.
    return readFeed(fetched.body, fetched.contentType);
}

QString cutNote(const FeedEvents& feed)
{
    // A refused feed has no events and a total of 0, so it gives no note either.
    if (!feed.cut())
        return {};
    return QStringLiteral("Nur die ersten %1 von %2 Terminen übernommen.").arg(feed.events.size()).arg(feed.total);
}

} // namespace quendal::demo
