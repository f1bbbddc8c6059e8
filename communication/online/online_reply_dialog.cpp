/*
 * Shows a patient's online request and sends a short answer to it. The constructor puts up a
 * waiting label and reads the request on a worker; show_request then builds one of three views: an
 * error, a phone number to call, or the full form. In the form, sending_ and the text decide
 * through hold_ whether "Senden" is on, and send() passes the text to a second worker. Its outcome
 * either closes the window, leaves it open for another try, or, when unclear, holds the button and
 * reads the replies again. Widgets that a view does not build stay null.
 */
#include "communication/online/online_reply_dialog.h"

#include "communication/online/online_api.h"
#include "core/edit/record_edit.h"
#include "core/text_limit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"
#include "core/ui/fit.h"
#include "core/ui/labels.h"
#include "core/ui/send_hold.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

// Whole numbers become plain digits, so an id or phone number may come unquoted. A missing key,
// null or a boolean gives an empty text.
QString text_of(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return QString::number(v.toInteger());
    return v.isString() ? v.toString() : QString();
}

QString title_text()
{
    return quendal::tr("Antwort an Patient");
}

QString channel_name(const QString& channel)
{
    return channel == QLatin1String("mail") ? quendal::tr("E-Mail") : quendal::tr("SMS");
}

} // namespace

namespace online_reply {

QString heading_html(const QJsonObject& r)
{
    const QString birthday = text_of(r, "birthday");
    const auto date = dates::parse_server_datetime(birthday);
    // A birthday that cannot be read is shown as the server sent it.
    const QString shown = date ? date->date().toString(QStringLiteral("dd.MM.yyyy")) : birthday;
    // One pass over the template, so a "{1}" in the request's own texts stays as typed.
    const QStringList values{text_of(r, "topic_label"), text_of(r, "prename"), text_of(r, "name"), shown, text_of(r, "ref")};
    const QString tmpl = quendal::tr("<b>{0}</b> · {1} {2} (geb. {3}) · Vorgang {4}");
    QString out;
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        if (tmpl.at(i) == QLatin1Char('{') && i + 2 < tmpl.size() && tmpl.at(i + 2) == QLatin1Char('}')) {
            // digitValue() is -1 for anything but a digit, so an unknown placeholder is copied as
            // it stands. The template's own tags stay markup; only the values are escaped.
            const int n = tmpl.at(i + 1).digitValue();
            if (n >= 0 && n < values.size()) {
                out += values.at(n).toHtmlEscaped();
                // Together with the loop's own step this passes the three characters of "{n}".
                i += 2;
                continue;
            }
        }
        out += tmpl.at(i);
    }
    return out;
}

QStringList reply_lines(const QJsonArray& replies)
{
    QStringList out;
    for (const QJsonValue& v : replies) {
        const QJsonObject r = v.toObject();
        const auto at = dates::parse_server_datetime(r.value(QStringLiteral("at")));
        const QString when = at ? at->toString(QStringLiteral("dd.MM. HH:mm")) : text_of(r, "at");
        // Whatever is not "mail" is labelled SMS, including a missing channel.
        const QString channel = r.value(QStringLiteral("channel")).toString() == QLatin1String("mail")
            ? quendal::tr("(E-Mail)")
            : quendal::tr("(SMS)");
        out << QStringLiteral("• %1 %2: %3").arg(when, channel, text_of(r, "text"));
    }
    return out;
}

// 70 characters stay whole; 71 become 67 plus the ellipsis, 68 in all. The full text is kept as
// the item's data, so the cut never reaches the message.
QString template_label(const QString& text)
{
    if (text_limit::char_count(text) <= 70)
        return text;
    return text_limit::first_chars(text, 67) + QStringLiteral("…");
}

QString counter_text(const QString& text)
{
    // Trimmed as in send(), so the count is that of the text that goes out. 300 characters bring
    // no hint, 301 do.
    const int n = text_limit::char_count(text.trimmed());
    QString out = quendal::tr("{0} Zeichen").replace(QStringLiteral("{0}"), QString::number(n));
    if (n > 300)
        out += quendal::tr(" – für eine SMS recht lang");
    return out;
}

} // namespace online_reply

OnlineReplyDialog::OnlineReplyDialog(QWidget* parent, qint64 task_id) : unsaved::InputDialog(parent), task_id_(task_id)
{
    setWindowTitle(title_text());
    setMinimumWidth(520);
    layout_ = new QVBoxLayout(this);
    auto* waiting = wrapped_label(quendal::tr("Wird geladen …"), this);
    waiting->setObjectName(QStringLiteral("online_reply_waiting"));
    layout_->addWidget(waiting);
    // The task id is captured by value, so the worker reads no member of the dialog.
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [task_id] { return online::request_by_task(task_id); },
                                                    [this](servcon::ApiReply reply) { show_request(reply); });
}

// Runs once, with the first read's result. All three ways out emit request_loaded, and loaded_
// becomes true on an error too: it means the read has finished, not that it succeeded.
void OnlineReplyDialog::show_request(const servcon::ApiReply& reply)
{
    // Found by the object name set in the constructor; the two must match.
    delete findChild<QLabel*>(QStringLiteral("online_reply_waiting"));
    auto* buttons = new QDialogButtonBox(this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    loaded_ = true;
    if (reply.is_error() || !reply.value.isObject()) {
        error_text_ = reply.error().isEmpty() ? quendal::tr("Keine Antwort vom Server.") : reply.error();
        layout_->addWidget(wrapped_label(error_text_, this));
        close_ = buttons->addButton(QDialogButtonBox::Close);
        layout_->addWidget(buttons);
        grow_to_fit_soon(this);
        Q_EMIT request_loaded();
        return;
    }
    const QJsonObject answer = reply.object();
    request_ = answer.value(QStringLiteral("request")).toObject();

    heading_ = new QLabel(this);
    heading_->setTextFormat(Qt::RichText);
    heading_->setWordWrap(true);
    heading_->setText(online_reply::heading_html(request_));
    layout_->addWidget(heading_);

    // Needs heading_ in the layout already, because the list is inserted right below it.
    show_replies(request_.value(QStringLiteral("replies")).toArray());

    // The ways the server can answer on, in this order.
    const QJsonObject offered = answer.value(QStringLiteral("channels")).toObject();
    QList<QPair<QString, QString>> ways;
    // The order also sets the preselection: SMS if a number is offered, otherwise e-mail. An empty
    // target drops that way.
    for (const char* channel : {"sms", "mail"}) {
        const QString to = text_of(offered, channel);
        if (!to.isEmpty())
            ways.append({QLatin1String(channel), to});
    }
    // Without a way to answer, send_ and hold_ are never created, and send() and update_send() do
    // nothing.
    if (ways.isEmpty()) {
        phone_ = wrapped_label(quendal::tr("Der Patient hat keine Handynummer und keine E-Mail-Adresse angegeben, oder SMS- und "
                                         "Mailversand sind nicht eingerichtet. Bitte rufen Sie an: ")
                                 + text_of(request_, "phone"),
                             this);
        layout_->addWidget(phone_);
        close_ = buttons->addButton(QDialogButtonBox::Close);
        layout_->addWidget(buttons);
        grow_to_fit_soon(this);
        Q_EMIT request_loaded();
        return;
    }

    auto* form = new QFormLayout;
    templates_ = new QComboBox(this);
    // Carries no data, so choosing it leaves the typed text alone.
    templates_->addItem(quendal::tr("– eigener Text –"));
    for (const QJsonValue& v : answer.value(QStringLiteral("templates")).toArray()) {
        const QString t = v.toString();
        if (!t.isEmpty())
            templates_->addItem(online_reply::template_label(t), t);
    }
    form->addRow(quendal::tr("Vorlage:"), templates_);
    layout_->addLayout(form);
    text_ = new QPlainTextEdit(this);
    text_->setPlaceholderText(quendal::tr("Kurze Nachricht an den Patienten"));
    text_->setMinimumHeight(120);
    layout_->addWidget(text_);
    watch_typed({text_});
    counter_ = plain_label(online_reply::counter_text(QString()), this);
    counter_->setObjectName(QStringLiteral("online_reply_counter"));
    counter_->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 12px;"));
    layout_->addWidget(counter_);
    // activated comes only from the user's choice, also when the same entry is picked again, which
    // restores the template over any edits.
    connect(templates_, &QComboBox::activated, this, [this](int index) {
        const QVariant full = templates_->itemData(index);
        if (full.isValid())
            text_->setPlainText(full.toString());
    });

    auto* channel_row = new QVBoxLayout;
    for (const auto& [channel, to] : ways) {
        auto* b = new QRadioButton((channel == QLatin1String("sms") ? quendal::tr("SMS an {0}") : quendal::tr("E-Mail an {0}"))
                                       .replace(QStringLiteral("{0}"), to),
                                   this);
        // send() reads the channel from this property, not from the translated label.
        b->setProperty("channel", channel);
        channels_.append(b);
        channel_row->addWidget(b);
    }
    // Radio buttons with the same parent exclude each other, so exactly one is checked from here
    // on.
    channels_.first()->setChecked(true);
    auto* send_by = new QFormLayout;
    send_by->addRow(quendal::tr("Senden per:"), channel_row);
    layout_->addLayout(send_by);

    QString warning = quendal::tr("Keine Befunde oder Diagnosen per SMS oder E-Mail. Die Nachricht geht an die "
                                  "Nummer/Adresse, die im Online-Formular angegeben wurde.");
    // Any other level, or no "verify" at all, counts as unconfirmed and adds the sentence.
    if (request_.value(QStringLiteral("verify")).toObject().value(QStringLiteral("level")).toString()
        != QLatin1String("identitaet"))
        warning += quendal::tr(" Die Identität des Absenders ist nicht bestätigt.");
    warning_ = wrapped_label(warning, this);
    warning_->setStyleSheet(QStringLiteral("color: #b45309;"));
    layout_->addWidget(warning_);

    buttons->addButton(QDialogButtonBox::Cancel);
    send_ = buttons->addButton(quendal::tr("Senden"), QDialogButtonBox::ActionRole);
    // Push buttons in a QDialog are auto-default, so Enter could otherwise send the message.
    send_->setDefault(false);
    send_->setAutoDefault(false);
    // Needs send_ and text_ to exist. A text of only white space does not count as a message.
    hold_ = new SendHold(send_, {text_}, [this] { return !sending_ && !text_->toPlainText().trimmed().isEmpty(); });
    connect(send_, &QPushButton::clicked, this, &OnlineReplyDialog::send);
    layout_->addWidget(buttons);
    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        counter_->setText(online_reply::counter_text(text_->toPlainText()));
        update_send();
    });
    update_send();
    // The window opened for "Wird geladen …"; it grows to its content so that
    // nothing is pressed onto the text field.
    grow_to_fit_soon(this);
    Q_EMIT request_loaded();
}

// An empty list changes nothing, so a list already shown stays. A later call refills the same
// label instead of adding a second one.
void OnlineReplyDialog::show_replies(const QJsonArray& replies)
{
    const QStringList earlier = online_reply::reply_lines(replies);
    if (earlier.isEmpty())
        return;
    const QString text = quendal::tr("Bisher geantwortet:") + QLatin1Char('\n') + earlier.join(QLatin1Char('\n'));
    if (replies_) {
        replies_->setText(text);
        return;
    }
    replies_ = wrapped_label(text, this);
    replies_->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 12px;"));
    layout_->insertWidget(layout_->indexOf(heading_) + 1, replies_);
}

void OnlineReplyDialog::update_send()
{
    if (hold_)
        hold_->update();
}

void OnlineReplyDialog::send()
{
    // send() is public and can be called without a click; this stops it in the views without a
    // form, while a send is running and while the button is held.
    if (!send_ || !send_->isEnabled())
        return;
    QString channel;
    for (QRadioButton* b : std::as_const(channels_))
        if (b->isChecked())
            channel = b->property("channel").toString();
    const QString text = text_->toPlainText().trimmed();
    // Set before update_send(), whose condition reads it.
    sending_ = true;
    update_send();
    unsaved::hold_input(this, true); // what is sent is what is shown
    // Id, text and channel are copied into the call, so the worker touches no widget.
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id = request_.value(QStringLiteral("id")), text, channel] { return online::send_reply(id, text, channel); },
        [this](servcon::ApiReply reply) {
            sending_ = false;
            unsaved::hold_input(this, false);
            // Handled before the error branch, which switches the button on again for another try.
            if (reply.unknown()) {
                // The patient may have it already: said so, where to see it
                // shown anew, and no second send of the same text on a click.
                hold_->hold();
                msg::warning(this, edit::maybe_sent_text(quendal::tr("Bisher geantwortet")), title_text());
                WorkerKeeper::instance().run<servcon::ApiReply>(
                    this, [id = task_id_] { return online::request_by_task(id); },
                    [this](servcon::ApiReply again) {
                        // If this second read fails too, the old list stays; send_finished(false)
                        // follows in either case and the window remains open.
                        if (again.ok)
                            show_replies(again.object()
                                             .value(QStringLiteral("request"))
                                             .toObject()
                                             .value(QStringLiteral("replies"))
                                             .toArray());
                        Q_EMIT send_finished(false);
                    });
                return;
            }
            // The text is kept and the window stays open, so the user can send again.
            if (reply.is_error() || !reply.value.isObject()) {
                update_send();
                msg::warning(this, reply.error().isEmpty() ? quendal::tr("Keine Antwort vom Server.") : reply.error(),
                             title_text());
                Q_EMIT send_finished(false);
                return;
            }
            // Channel and recipient come from the server's answer, not from the choice made in the
            // form.
            const QJsonObject o = reply.object();
            msg::info(this,
                      quendal::tr("Gesendet ({0} an {1}). In der Aufgabe vermerkt.")
                          .replace(QStringLiteral("{0}"), channel_name(o.value(QStringLiteral("channel")).toString()))
                          .replace(QStringLiteral("{1}"), text_of(o, "to")),
                      title_text());
            Q_EMIT send_finished(true);
            accept();
        });
}

} // namespace quendal
