// A channel's history as the chat service sends it: each record reduced to
// what is shown (the older combined form split), put into the message view
// in one bulk append as the chat tab does, and the older bubbles made as
// the user scrolls up.

#include "communication/chat/chat_protocol.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_view.h"
#include "core/fileutil.h"
#include "fuzz/fuzz_target.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace quendal;
using namespace quendal::chat;

// Takes a channel history from raw bytes to the message view and checks it on the way. run reads
// the records, splits each text, has check_text test what is shown, copied and linked, and appends
// the message; has_marks tells check_text when a text cannot be expected to copy back unchanged.
// The view is shared by all inputs, so run clears it before and after use. Bulk mode must be on
// before the first append and off before the bubbles are counted, and only then are older ones
// loaded.
bool has_marks(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // U+2066 to U+2069 are Unicode's directional isolates with their end mark, U+200B is the
        // zero width space. Other controls, such as U+202E, do not count and must survive copying.
        if ((u >= 0x2066 && u <= 0x2069) || u == 0x200B)
            return true;
    }
    return false;
}

void check_text(const QString& text, const QFontMetrics& fm)
{
    // Isolated first, then broken by the width measured in the view's font; copied_text has to
    // undo both steps.
    const QString shown = break_long_words(isolate_text(text), fm, ChatBubbleWidget::MAX_TEXT_WIDTH);
    // What is copied out is what was sent, unless the text held the marks itself.
    if (!has_marks(text))
        QUENDAL_FUZZ_CHECK(copied_text(shown) == text);
    const Linkified links = linkify(text);
    // Null html and an empty number list go together. isNull() is stricter than isEmpty(): html
    // that is empty but not null fails when no number was found.
    QUENDAL_FUZZ_CHECK(links.html.isNull() == links.numbers.isEmpty());
    for (const qint64 n : links.numbers)
        QUENDAL_FUZZ_CHECK(n >= 0);
}

void run(const uint8_t* bytes, size_t size)
{
    // Built on the first input and kept for the rest of the process.
    static ChatMessageView* view = new ChatMessageView(false);
    const QByteArray body(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const std::optional<QJsonObject> message = parse_body(body);
    // Bytes that are neither a chat message nor a JSON array give no records, and all counts below
    // must then be 0.
    const QJsonArray records = message ? message->value(QStringLiteral("messages")).toArray()
                                       : QJsonDocument::fromJson(body).array();
    const QFontMetrics fm(view->font());

    view->clear_chat();
    view->set_bulk(true);
    int kept = 0;
    for (const QJsonValue& v : records) {
        const QJsonObject r = v.toObject();
        const QString user = r.contains(QStringLiteral("user")) ? json_text(r.value(QStringLiteral("user")))
                                                                 : QStringLiteral("Unbekannt");
        const QString message_text = json_text(r.value(QStringLiteral("message")));
        const HistoryText shown = split_history_text(message_text, json_text(r.value(QStringLiteral("client"))));
        // Splitting may only take something off the front: "Labor fertig" is the end of "09:15 -
        // Empfang - mfa1 : Labor fertig".
        QUENDAL_FUZZ_CHECK(message_text.endsWith(shown.text));
        // Blank messages are neither appended nor counted in `kept`, which the view's count is
        // compared with.
        if (shown.text.trimmed().isEmpty())
            continue;
        check_text(shown.text, fm);
        const QString ts = json_text(r.value(QStringLiteral("timestamp")));
        // A missing or unreadable time, such as "gestern", must still give a valid one.
        QUENDAL_FUZZ_CHECK(parse_chat_timestamp(ts).isValid());
        const QString colour = json_text(r.value(QStringLiteral("bubble_color")));
        if (const auto c = parse_bubble_color(colour))
            QUENDAL_FUZZ_CHECK(c->isValid());
        // During bulk mode an append must return a null or false result.
        QUENDAL_FUZZ_CHECK(!view->_append_chat_message(user, json_text(r.value(QStringLiteral("display_name"))), shown.text,
                                                       ts, shown.workstation, user == QLatin1String("mfa1"), colour));
        ++kept;
    }
    view->set_bulk(false);
    QUENDAL_FUZZ_CHECK(view->message_count() == kept);
    // After the bulk append only the newest part is expected to be shown, at most WINDOW bubbles;
    // the loop below then loads until load_older has nothing left.
    QUENDAL_FUZZ_CHECK(view->shown_count() == std::min(kept, int(ChatMessageView::WINDOW)));
    while (view->load_older()) {
    }
    QUENDAL_FUZZ_CHECK(view->shown_count() == kept);
    view->clear_chat();
    // No event loop runs between inputs, so objects given to deleteLater() would pile up unless
    // their delete events are delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<quendal::fuzz::Seed> seeds()
{
    const auto history = [](const QJsonArray& messages) {
        return QJsonDocument(QJsonObject{{"type", "history"}, {"messages", messages}}).toJson(QJsonDocument::Compact);
    };
    QJsonArray many;
    // More messages than a short history has, for the steps of load_older. The last, i = 169, is
    // dated 2026-12-09 09:49:00: day 1 + 169 / 20 = 9, minute 169 % 60 = 49.
    for (int i = 0; i < 170; ++i)
        many.append(QJsonObject{{"user", i % 3 ? "mfa1" : "arzt1"}, {"message", QStringLiteral("Nachricht %1").arg(i)},
                                {"timestamp", QStringLiteral("2026-12-%1 09:%2:00").arg(1 + i / 20, 2, 10, QLatin1Char('0'))
                                                  .arg(i % 60, 2, 10, QLatin1Char('0'))}});
    return {
        {QStringLiteral("plain"),
         history({QJsonObject{{"user", "mfa1"}, {"message", "Labor fertig"}, {"timestamp", "2026-12-15 09:15:00"}},
                  QJsonObject{{"user", "arzt1"}, {"display_name", "Dr. Nord"}, {"message", "Danke, #P1234 bitte rufen"},
                              {"timestamp", "2026-12-15T09:16"}, {"bubble_color", "#3a7"}, {"client", "Empfang"}}})},
        {QStringLiteral("older-form"),
         history({QJsonObject{{"user", "mfa1"}, {"message", "09:15 - Empfang - mfa1 : Labor fertig"}, {"timestamp", "9:15"}},
                  QJsonObject{{"message", " : "}}, QJsonObject{{"user", 7}, {"message", QJsonArray{1, 2}}}})},
        {QStringLiteral("marks-and-links"),
         history({QJsonObject{{"user", "arzt1"},
                              {"message", QStringLiteral("\u202Egefährlich\u2069 https://example.org/Pat 12 Pat.-Nr. 4711 ")
                                              + QString(300, QLatin1Char('x'))},
                              {"bubble_color", "rgb(300,0,0)"}}})},
        {QStringLiteral("many"), history(many)},
        {QStringLiteral("bare-array"), R"j([{"user": "mfa1", "message": "Hallo", "timestamp": "gestern"}])j"},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(chat_history, run, seeds);
