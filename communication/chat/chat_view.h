#pragma once

#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace quendal::chat {

// ---- times and days ----

// Server times: "YYYY-MM-DD HH:MM:SS", the same with "T", without seconds,
// or a bare "H:MM"/"HH:MM" meaning today; anything else is now.
QDateTime parse_chat_timestamp(const QString& ts);
// "Heute", "Gestern", "<Wochentag>, DD.MM." within a week, else "DD.MM.YYYY".
QString format_chat_day(const QDate& day);

// ---- names and colours ----

// One of eight colours by CRC-32 of the UTF-8 name.
QString _name_color(const QString& name, bool dark);
// "Dr. Labor Nord" -> "DN", "Admin" -> "AD", "" -> "?".
QString _initials(const QString& name);
// WCAG relative luminance of "#rgb", "#rrggbb" or "rgb(...)"; 0.5 otherwise.
double get_luminance(const QString& color);
QString get_contrast_color(const QString& background);
QString get_meta_contrast_color(const QString& background);
// A bubble colour from another user, only as "#rgb", "#rrggbb" or
// "rgb(r,g,b)" with channels up to 255; anything else is none.
std::optional<QColor> parse_bubble_color(const QString& color);

// ---- shown text ----

// One message's text as a first-strong isolate (U+2068 ... U+2069), so that
// direction marks inside it (an override U+202E, a stray U+2069) reorder
// nothing outside it. Isolates the text leaves open are closed; closers
// that close nothing inside it are dropped.
QString isolate_text(const QString& text);
// Words wider than `max_width` may break anywhere: zero-width spaces go
// between their characters. Other words, and lines that fit, stay as they are.
QString break_long_words(const QString& text, const QFontMetrics& fm, int max_width);
// What is copied out of a bubble: without the marks that the two above put in.
QString copied_text(QString shown);

// ---- patient links ----

struct Linkified {
    QString html;          // null when the text holds no patient reference
    QList<qint64> numbers; // in order of appearance
};

// Turns patient references ("#P1234", "Pat 1234", "Pat.-Nr. 1234", ...)
// outside web addresses into "patient:<number>" links; the rest escaped.
// `shape`, when given, changes each piece of text (and link text) before it
// is escaped.
using TextShape = std::function<QString(const QString&)>;
Linkified linkify(const QString& text, const TextShape& shape = {});

// Makes the label show the linked text when it holds references; a click
// on a reference calls open_patient. Returns whether links were made.
bool attach(QLabel* label, const QString& text, const TextShape& shape = {});

// Opens the patient through the first parent of `widget` with an invokable
// open_patient(QString), else through the registry service "open_patient"
// (std::function<void(const QString&)>).
void open_patient(QWidget* widget, const QString& patnum);

// ---- widgets ----

class ChatBubbleWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_TEXT_WIDTH = 460;
    // Words wider than this break anywhere, so that no bubble is held wider.
    static constexpr int MIN_TEXT_WIDTH = 120;
    static constexpr int AVATAR_SIZE = 30;

    ChatBubbleWidget(const QString& name, const QString& text, const QString& time_text,
                     const QString& workstation = {}, bool own = false, const QString& bubble_color = {},
                     QWidget* parent = nullptr, bool header = true, bool dark = false);

    // The message as it was sent (the label shows it isolated and breakable).
    QString text() const { return message_; }
    bool is_own() const { return own_; }
    bool has_header() const { return header_; }
    QColor background() const { return background_; }
    QColor text_color() const { return text_color_; }
    QColor name_color() const { return name_color_; }
    QLabel* text_label() const { return text_; }
    QLabel* name_label() const { return name_; }
    QLabel* time_label() const { return time_; }
    QWidget* avatar() const { return avatar_; }
    QWidget* bubble() const { return bubble_; }
    // An own message the service refused: said under the text, with a
    // button that hands the text back for sending again.
    void set_undelivered();
    bool undelivered() const { return undelivered_ != nullptr; }
    QPushButton* take_back_button() const { return take_back_; }

Q_SIGNALS:
    void take_back(const QString& text);

protected:
    void enterEvent(QEnterEvent* event) override;

private:
    QString message_;
    bool own_;
    bool header_;
    QColor background_;
    QColor text_color_;
    QColor name_color_;
    QWidget* bubble_ = nullptr;
    QWidget* avatar_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* undelivered_ = nullptr;
    QPushButton* take_back_ = nullptr;
};

class ChatDateSeparator : public QWidget {
    Q_OBJECT
public:
    explicit ChatDateSeparator(const QString& text, QWidget* parent = nullptr, bool dark = false);
    QString text() const;

private:
    QLabel* label_;
};

// The message area of the chat tab: bubbles at the bottom of a vertical
// list, a day separator when the date changes, a sender's messages within
// five minutes grouped under one avatar and name.
//
// Every message is kept, but widgets are made only for the newest ones
// after a bulk append (a whole history) and for older ones as the user
// scrolls up: ten thousand bubbles at once would hold the window for
// seconds.
class ChatMessageView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int GROUP_SECONDS = 300;
    // Bubbles made at the end of a bulk append.
    static constexpr int WINDOW = 150;
    // Older bubbles made per step when scrolling up: few enough that a step
    // does not hold the window.
    static constexpr int STEP = 50;
    // Rows per block of live messages (see new_block).
    static constexpr int BLOCK_ROWS = 50;

    explicit ChatMessageView(bool dark = false, QWidget* parent = nullptr);

    // The new bubble, or nullptr for a blank text. While a bulk append runs
    // the bubble is made when it ends, and nullptr is returned as well.
    ChatBubbleWidget* _append_chat_message(const QString& key, const QString& display_name, const QString& text,
                                           const QString& raw_timestamp, const QString& workstation = {},
                                           bool own = false, const QString& bubble_color = {});
    // Marks the newest own message of that text not yet marked as not
    // delivered; false when there is none.
    bool mark_undelivered(const QString& text);
    // Removes every message and separator and shows the empty-channel label.
    void clear_chat();
    void _reset_bubble_grouping();
    void _scroll_to_bottom();
    // Scrolls to the end 100 ms later, once the new rows are laid out.
    void scroll_to_bottom_later();
    // A whole history: screen updates off until it ends; then the newest
    // WINDOW messages get their bubbles.
    void set_bulk(bool on);
    // Makes bubbles for up to STEP older messages above the first shown,
    // keeping the visible part in place. False when all are shown.
    bool load_older();

    bool is_dark() const { return dark_; }
    // The rows that have widgets, after the leading stretch (bubbles and separators).
    QList<QWidget*> rows() const;
    int message_count() const { return int(entries_.size()); }

Q_SIGNALS:
    // The text of an undelivered message, handed back by its button.
    void take_back(const QString& text);

public:
    int shown_count() const { return int(built_end_ - first_built_); }
    QLabel* empty_label() const { return empty_; }

private:
    struct Entry {
        QString name, text, time_text, workstation, colour;
        QString separator; // day label of a separator before it, else null
        bool own = false;
        bool header = true;
        bool undelivered = false;
        QWidget* separator_widget = nullptr;
        ChatBubbleWidget* bubble = nullptr;
    };

    // A block for rows at list position `at`.
    QWidget* new_block(int at);
    // Makes the widgets of entries_[i] at the end of `block`.
    void build(size_t i, QWidget* block);
    void drop_widgets();
    void keep_anchor_on_range(int min, int max);

    bool dark_;
    QWidget* content_;
    QVBoxLayout* list_;
    QLabel* empty_;
    std::vector<Entry> entries_;
    size_t first_built_ = 0; // entries_[first_built_, built_end_) have widgets
    size_t built_end_ = 0;
    bool bulk_ = false;
    QWidget* tail_ = nullptr; // the block that new messages go into
    int tail_rows_ = 0;
    std::optional<int> anchor_; // distance from the end to keep after older rows came in
    std::optional<std::pair<QString, bool>> last_sender_;
    std::optional<QDateTime> last_time_;
    std::optional<QDate> last_day_;
};

} // namespace quendal::chat
