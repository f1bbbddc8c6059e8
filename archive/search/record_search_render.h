#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// What the record search window shows, as rich text built from server
// values: every value is escaped where it enters the markup.
namespace quendal::record_search {

struct Colors {
    const char* background;
    const char* text;
    const char* secondary;
    const char* card;
    const char* border;
    const char* accent;
    const char* warning;
    const char* success;
};
const Colors& colors(bool dark);
inline constexpr const char* kPrimaryButton = "#6366f1";

// The counts behind the search status line, summed over the calls of one
// search (count, scanned) or taken from the last answer (the rest).
struct SearchStatus {
    qint64 count = 0;
    qint64 scanned = 0;
    bool truncated = false;
    qint64 total_hits = 0;
    bool more = false; // a continuation marker is held
    qint64 pending = 0;
    qint64 waiting_ocr = 0;
};
QString status_text(const SearchStatus& status);

// `text` with the server's [start, end] ranges (code points, end exclusive)
// in bold accent colour; ranges out of order, overlapping, empty or beyond
// the text are skipped. Every segment is escaped after the split.
QString highlight(const QString& text, const QJsonArray& ranges, const QString& accent);

// DD.MM.YYYY from an ISO date or date-time; other text as it is.
QString format_date(const QString& iso);

// The head of a hit as plain text: date and, for documents, type and
// client (or specialty), else the title; the label its document opens with.
QString hit_label(const QJsonObject& hit);
// " — <patient>" after the head in the archive-wide search (rich text).
QString patient_suffix(const QJsonObject& hit);
QString hit_html(const QJsonObject& hit, bool archive_wide, const Colors& c);
QString hit_tooltip(const QJsonObject& hit);
// Only documents with a file open anything.
bool opens_document(const QJsonObject& entry);

// The answer of "Fragen" (overview false) or "Überblick" (true).
QString answer_html(const QJsonObject& answer, bool overview, const Colors& c);
QString error_html(const QString& text, const Colors& c);
QString hint_html(const QString& text, const Colors& c);

// A source entry: badge, head, excerpt (or `excerpt` when given).
QString source_html(const QJsonObject& source, const Colors& c, const QString* excerpt = nullptr);
// Date and label joined by " · ".
QString source_label(const QJsonObject& source);
// "Quellen (<n> in der Antwort genannt, grün markiert)" or "Passende Textstellen".
QString sources_heading(const QJsonArray& sources);

// One entry of a source or overview list.
struct Entry {
    QString html;
    QString label; // opening label
    QJsonObject record; // the source or item (kind, file)
};
QList<Entry> source_entries(const QJsonArray& sources, const Colors& c);
// The overview's items, each shown as the source of the same kind and file
// (or id) when there is one, with the item's text as excerpt.
QList<Entry> overview_entries(const QJsonObject& answer, const Colors& c);
QString overview_heading(const QString& since, qsizetype items);
QString nothing_new(const QString& since);
QString omitted_hint(qsizetype sources, qsizetype items);

} // namespace quendal::record_search
