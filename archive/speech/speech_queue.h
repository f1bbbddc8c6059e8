#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quendal::speech {

// One speed of reading: its name (the stored preference), the rate handed
// to the engine and how much faster than "Normal" the text goes by.
struct Speed {
    const char* name;
    double rate;
    double factor;
};
// "Langsam", "Normal", "Zügig", "Schnell", "Sehr schnell".
const QList<Speed>& SPEEDS();
const Speed* speed_named(const QString& name);

// The text to read in speaking order: headings and sentences, each with the
// number of its part, and the position of the current item.
class SpeechQueue {
public:
    struct Item {
        QString text;
        int part = 0;
        bool heading = false;
    };

    SpeechQueue() = default;
    // `parts`: [{label, announce, sentences}] as the server prepared them.
    SpeechQueue(const QString& title, const QJsonArray& parts);

    const QList<Item>& items() const { return items_; }
    QString title() const { return title_; }
    int part_count() const { return int(labels_.size()); }
    bool empty() const { return items_.isEmpty(); }
    int position() const { return position_; }
    bool at_end() const { return position_ >= items_.size(); }

    // The item at the position, nullptr at the end.
    const Item* current() const;
    // The current item's part; at the end the last part.
    int current_part() const;
    // One item on; false when that passes the last item.
    bool advance();
    bool next_section();
    bool previous_section();
    // Whether a later part follows the current item.
    bool has_next_section() const;
    // Characters before the position over all characters, 0 to 1.
    double progress() const;
    // Seconds for the rest at a speed's time factor.
    double remaining_seconds(double factor) const;
    QString remaining_text(double factor) const;
    // The part label, or "Abschnitt <n> von <count>[ · <label>]".
    QString position_text() const;

private:
    QString title_;
    QStringList labels_;
    QList<Item> items_;
    int position_ = 0;
};

} // namespace quendal::speech
