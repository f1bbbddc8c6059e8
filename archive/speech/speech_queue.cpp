/*
 * Flattens a title and its parts into one list of items to speak and moves a position through it.
 * The constructor fills items_ and labels_ once; afterwards only position_ changes, by single
 * items or whole sections. Each item carries the index of its part, which is how the section
 * methods find their borders and position_text() finds its label. Progress and remaining time are
 * estimated from character counts.
 */
#include "archive/speech/speech_queue.h"

#include "core/i18n/i18n.h"

#include <QJsonObject>

#include <cmath>

namespace quendal::speech {

namespace {

// Ends a heading like a sentence: "Befund" becomes "Befund.", while "Befund:" stays as it is.
// Callers pass only text that isn't empty.
QString as_heading(QString text)
{
    if (!text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char(':')) && !text.endsWith(QLatin1Char('!'))
        && !text.endsWith(QLatin1Char('?')))
        text += QLatin1Char('.');
    return text;
}

// Labels of the parts that only say "running text".
bool plain_label(const QString& label)
{
    return label.isEmpty() || label == QLatin1String("Text");
}

} // namespace

const QList<Speed>& SPEEDS()
{
    // The names stay untranslated here, because they also serve as keys for speed_named(); whoever
    // shows one translates it.
    static const QList<Speed> speeds{{tr_noop("Langsam"), -0.3, 0.8},
                                     {tr_noop("Normal"), 0.0, 1.0},
                                     {tr_noop("Zügig"), 0.2, 1.25},
                                     {tr_noop("Schnell"), 0.4, 1.5},
                                     {tr_noop("Sehr schnell"), 0.6, 1.8}};
    return speeds;
}

// The pointer leads into the static list and stays valid; an unknown name gives nullptr, which
// callers have to test.
const Speed* speed_named(const QString& name)
{
    for (const Speed& s : SPEEDS())
        if (name == QString::fromUtf8(s.name))
            return &s;
    return nullptr;
}

// Parts without a usable sentence are dropped before numbering. Of three parts with an empty
// middle one, two labels remain and the third part gets index 1.
SpeechQueue::SpeechQueue(const QString& title, const QJsonArray& parts) : title_(title.trimmed())
{
    struct Part {
        QString label;
        bool announce;
        QStringList sentences;
    };
    QList<Part> kept;
    for (const QJsonValue& v : parts) {
        const QJsonObject p = v.toObject();
        // A missing label becomes "Text", one that isn't a string becomes empty; plain_label()
        // treats both alike.
        Part part{p.contains(QStringLiteral("label")) ? p.value(QStringLiteral("label")).toString().trimmed()
                                                      : QStringLiteral("Text"),
                  p.value(QStringLiteral("announce")).toBool(), {}};
        for (const QJsonValue& s : p.value(QStringLiteral("sentences")).toArray()) {
            const QString text = s.isString() ? s.toString().trimmed() : QString();
            if (!text.isEmpty())
                part.sentences << text;
        }
        if (!part.sentences.isEmpty())
            kept << part;
    }
    // The title belongs to part 0 and is left out when there is nothing to read after it.
    if (!title_.isEmpty() && !kept.isEmpty())
        items_.append({as_heading(title_), 0, true});
    for (int i = 0; i < kept.size(); ++i) {
        // Added even for a part that isn't announced, so that labels_ and the part indexes stay in
        // step.
        labels_ << kept[i].label;
        if (kept[i].announce && !kept[i].label.isEmpty())
            items_.append({as_heading(kept[i].label), i, true});
        for (const QString& s : std::as_const(kept[i].sentences))
            items_.append({s, i, false});
    }
}

const SpeechQueue::Item* SpeechQueue::current() const
{
    return at_end() ? nullptr : &items_[position_];
}

// Past the end this is still the last part, so the position text doesn't jump back.
int SpeechQueue::current_part() const
{
    if (items_.isEmpty())
        return 0;
    return at_end() ? items_.last().part : items_[position_].part;
}

// False also when this very step passes the last item, so true means there is an item to speak.
bool SpeechQueue::advance()
{
    if (at_end())
        return false;
    ++position_;
    return !at_end();
}

// In the last section the position stays where it is.
bool SpeechQueue::next_section()
{
    const int part = current_part();
    for (int i = position_ + 1; i < items_.size(); ++i) {
        if (items_[i].part > part) {
            position_ = i;
            return true;
        }
    }
    return false;
}

bool SpeechQueue::has_next_section() const
{
    const int part = current_part();
    for (int i = position_ + 1; i < items_.size(); ++i)
        if (items_[i].part > part)
            return true;
    return false;
}

bool SpeechQueue::previous_section()
{
    if (items_.isEmpty())
        return false;
    const int current = at_end() ? int(items_.size()) - 1 : position_;
    const int part = items_[current].part;
    int first = current;
    while (first > 0 && items_[first - 1].part == part)
        --first;
    // Two or more items into a section, going back restarts it; nearer to its start, it goes to
    // the section before. With part 0 at items 0 to 3 and part 1 from 4 on, position 7 leads to 4,
    // but 5 leads to 0. Part 0 has nothing before it and restarts, as does the last section once
    // the end is reached.
    if (current - first >= 2 || part == 0 || at_end()) {
        position_ = first;
        return true;
    }
    int before = first - 1;
    while (before > 0 && items_[before - 1].part == items_[first - 1].part)
        --before;
    position_ = before;
    return true;
}

// Weighted by length, and the current item counts only once it is passed. With items of 10, 30 and
// 60 characters, position 1 gives 0.1 and position 2 gives 0.4.
double SpeechQueue::progress() const
{
    qint64 before = 0, all = 0;
    for (int i = 0; i < items_.size(); ++i) {
        all += items_[i].text.size();
        if (i < position_)
            before += items_[i].text.size();
    }
    return all == 0 ? 0.0 : qMin(1.0, double(before) / double(all));
}

double SpeechQueue::remaining_seconds(double factor) const
{
    qint64 rest = 0;
    for (int i = position_; i < items_.size(); ++i)
        rest += items_[i].text.size();
    // Assumes 15 characters a second at factor 1: 900 characters take 60 seconds, or 48 at factor
    // 1.25. The lower bound keeps a factor of 0 from dividing by zero.
    return double(rest) / qMax(0.1, 15.0 * factor);
}

QString SpeechQueue::remaining_text(double factor) const
{
    const double seconds = remaining_seconds(factor);
    if (seconds < 50)
        return quendal::tr("noch unter 1 Min.");
    const qint64 whole = qint64(seconds);
    // Rounds up to full minutes: 55 seconds give 1, 130 seconds give 3.
    qint64 minutes = whole / 60;
    if (whole % 60 != 0)
        ++minutes;
    return quendal::tr("noch etwa {0} Min.").replace(QStringLiteral("{0}"), QString::number(minutes));
}

QString SpeechQueue::position_text() const
{
    if (labels_.isEmpty())
        return {};
    const int part = current_part();
    const QString label = labels_.value(part);
    // With a single section there is nothing to count, so only a telling label is shown.
    if (labels_.size() <= 1)
        return plain_label(label) ? QString() : label;
    // Counts from 1: index 1 of three parts labelled "Befund" reads "Abschnitt 2 von 3 · Befund".
    QString text = quendal::tr("Abschnitt {0} von {1}")
                       .replace(QStringLiteral("{0}"), QString::number(part + 1))
                       .replace(QStringLiteral("{1}"), QString::number(labels_.size()));
    if (!plain_label(label))
        text += QStringLiteral(" · ") + label;
    return text;
}

} // namespace quendal::speech
