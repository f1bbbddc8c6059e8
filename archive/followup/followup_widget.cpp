/*
 * Shows a document's follow-up suggestions as rows with buttons and keeps them in step with the
 * server. set_followups filters a list into items_ and has the rows drawn anew; a button sends the
 * position and action text of its row, and the list that comes back goes through set_followups
 * again. The rows are not changed ahead of the answer. busy_ admits one call at a time: it is set
 * when a call starts and cleared before the answer is shown, and call_finished follows once it is.
 */
#include "archive/followup/followup_widget.h"

#include "archive/followup/followup_api.h"
#include "core/edit/create_once.h"
#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"
#include "core/ui/labels.h"

#include <QDate>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace quendal::followup {

namespace {

struct Colours {
    // colours() fills these by position, so the order here and there must agree.
    QString text, muted, frame, background, success, warning;
};

Colours colours(bool dark)
{
    if (dark)
        return {QStringLiteral("#e0e0e0"), QStringLiteral("#888"), QStringLiteral("#444"),
                QStringLiteral("#2e2e2e"), QStringLiteral("#7fce7f"), QStringLiteral("#ffb454")};
    return {QStringLiteral("#1a1a1a"), QStringLiteral("#888"), QStringLiteral("#ddd"),
            QStringLiteral("#fff"),    QStringLiteral("#2d8a2d"), QStringLiteral("#b25e00")};
}

QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // With 15 significant digits a number such as 20250205 keeps its digits; the default of 6
    // would give "2.02502e+07".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    // Null, missing, boolean and nested values count as no text.
    return QString();
}

bool has_task(const QJsonObject& s)
{
    // Only a missing, null or empty id means "no task"; a numeric id counts as one, even 0.
    const QJsonValue id = s.value(QStringLiteral("task_id"));
    return !(id.isNull() || id.isUndefined() || (id.isString() && id.toString().isEmpty()));
}

}  // namespace

QString german_date(const QString& iso)
{
    // The first ten characters cut off a time: "2025-02-05T08:30" gives "05.02.2025". An
    // impossible date such as "2025-02-30" comes back unchanged.
    const QDate d = QDate::fromString(iso.left(10), Qt::ISODate);
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : iso;
}

FollowupBox::FollowupBox(const QString& file, const QJsonArray& followups, bool dark, const QString& title,
                         QWidget* parent)
    : QFrame(parent), file_(file), dark_(dark)
{
    setObjectName(QStringLiteral("followupBox"));
    const Colours c = colours(dark_);
    // The selectors name the object, so border and background do not spread to the child widgets.
    // They match only while the object name set above stays the same.
    setStyleSheet(QStringLiteral("QFrame#followupBox { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                 "QFrame#followupBox QLabel { color: %3; }")
                      .arg(c.background, c.frame, c.text));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);
    title_ = wrapped_label(title.isEmpty() ? quendal::tr("Empfohlene Schritte") : title, this);
    QFont f = title_->font();
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    layout->addWidget(title_);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    layout->addLayout(rows_);
    message_ = wrapped_label(QString(), this);
    message_->setObjectName(QStringLiteral("followupMessage"));
    message_->hide();
    layout->addWidget(message_);
    // Comes last because drawing the rows needs rows_ to exist.
    set_followups(followups);
}

void FollowupBox::set_followups(const QJsonArray& followups)
{
    items_ = QJsonArray();
    for (const QJsonValue& v : followups) {
        // A row's position in items_ is the index sent to the server, which counts only entries
        // with an action, so both sides must skip the same ones. From the actions "A", " ", "B"
        // the suggestion B gets index 1.
        if (v.isObject() && !text_of(v.toObject().value(QStringLiteral("action"))).trimmed().isEmpty())
            items_.append(v);
    }
    rebuild();
    setVisible(!items_.isEmpty());
}

QStringList FollowupBox::row_actions() const { return row_actions_; }
QStringList FollowupBox::row_due_texts() const { return row_due_texts_; }

void FollowupBox::rebuild()
{
    // takeAt hands over the layout item but not its widget, so both are disposed of separately.
    // The widget goes with deleteLater, which keeps a button alive until a handler of its own has
    // returned.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    row_actions_.clear();
    row_due_texts_.clear();
    const Colours c = colours(dark_);
    for (int index = 0; index < items_.size(); ++index) {
        const QJsonObject s = items_.at(index).toObject();
        const bool done = has_task(s);
        // A task outranks a dismissal: an entry with both is shown as done and gets no button.
        const bool dismissed = !done && s.value(QStringLiteral("dismissed")).toBool();
        const QString action = text_of(s.value(QStringLiteral("action")));
        const QString due_date = text_of(s.value(QStringLiteral("due_date")));
        const QString due_text = text_of(s.value(QStringLiteral("due_text")));
        const QString base_date = text_of(s.value(QStringLiteral("base_date")));

        auto* row = new QWidget(this);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        QLabel* first = wrapped_label(action, row);
        if (dismissed) {
            QFont f = first->font();
            f.setStrikeOut(true);
            first->setFont(f);
            first->setStyleSheet(QStringLiteral("color: %1;").arg(c.muted));
        }
        lines->addWidget(first);
        // The line is put together from up to three parts. A finished entry with due_date
        // "2025-02-05" and due_text "in 3 Wochen" reads "✓ Aufgabe angelegt, bis 05.02.2025 (in 3
        // Wochen)"; without a date the wording stands alone, and without either it says "ohne
        // Frist".
        QString second = done ? quendal::tr("✓ Aufgabe angelegt, ") : QString();
        if (!due_date.isEmpty()) {
            second += quendal::tr("bis {0}").replace(QStringLiteral("{0}"), german_date(due_date));
            if (!due_text.isEmpty())
                second += QStringLiteral(" (%1)").arg(due_text);
        } else {
            second += due_text.isEmpty() ? quendal::tr("ohne Frist") : due_text;
        }
        QLabel* due = wrapped_label(second, row);
        due->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(done ? c.success : c.muted));
        // The base date explains a calculation, so it is shown only when both the wording and the
        // resulting date are there.
        if (!due_date.isEmpty() && !due_text.isEmpty() && !base_date.isEmpty())
            due->setToolTip(quendal::tr("Gerechnet ab dem {0} (Datum des Dokuments bzw. Eingang in der Praxis)")
                                .replace(QStringLiteral("{0}"), german_date(base_date))
                                .toHtmlEscaped());
        lines->addWidget(due);
        h->addLayout(lines, 1);
        // Only an open entry offers these two buttons. create_task builds on that: it assumes that
        // no task existed for the entry before its write.
        if (!done && !dismissed) {
            auto* task = new QPushButton(quendal::tr("Aufgabe"), row);
            task->setObjectName(QStringLiteral("followupTask"));
            QString tip = quendal::tr("Als Aufgabe für mich anlegen");
            if (!due_date.isEmpty())
                tip += quendal::tr(", Frist {0}").replace(QStringLiteral("{0}"), german_date(due_date));
            task->setToolTip(tip);
            // Capturing the index is enough because set_followups redraws the rows whenever it
            // replaces items_, so a button and its entry stay paired.
            connect(task, &QPushButton::clicked, this, [this, index] { create_task(index); });
            auto* drop = new QPushButton(QStringLiteral("✕"), row);
            drop->setObjectName(QStringLiteral("followupDismiss"));
            drop->setToolTip(quendal::tr("Vorschlag verwerfen"));
            drop->setAccessibleName(drop->toolTip());
            drop->setFixedWidth(26);
            connect(drop, &QPushButton::clicked, this, [this, index] { dismiss(index, true); });
            h->addWidget(task);
            h->addWidget(drop);
        } else if (dismissed) {
            auto* back = new QPushButton(quendal::tr("Zurückholen"), row);
            back->setObjectName(QStringLiteral("followupRestore"));
            connect(back, &QPushButton::clicked, this, [this, index] { dismiss(index, false); });
            h->addWidget(back);
        }
        rows_->addWidget(row);
        row_actions_ << action;
        row_due_texts_ << second;
    }
}

void FollowupBox::show_message(const QString& text, bool success)
{
    // An empty text clears the line, which is how a successful dismissal removes an older warning.
    if (text.isEmpty()) {
        message_->hide();
        return;
    }
    const Colours c = colours(dark_);
    message_->setText(text);
    message_->setStyleSheet(QStringLiteral("color: %1;").arg(success ? c.success : c.warning));
    message_->show();
}

void FollowupBox::create_task(int index)
{
    // The range is checked because the method is public and the list may have become shorter since
    // the caller saw it.
    if (busy_ || index < 0 || index >= items_.size())
        return;
    const QString action = text_of(items_.at(index).toObject().value(QStringLiteral("action")));
    // Through the creation helper: after a lost answer the document's
    // suggestions are read, and the one with this action holding a task
    // settles it (before the write none did: its button was offered).
    const QString file = file_;
    auto latest = std::make_shared<QJsonArray>(); // written on the worker, read with its answer
    edit::Creation c;
    c.input = QJsonObject{{QStringLiteral("file"), file}, {QStringLiteral("index"), index}, {QStringLiteral("action"), action}};
    // The jobs capture copies of file, index and action instead of the box, as they must not touch
    // a widget from a worker.
    c.write = [file, index, action](const QString&) { return followup_to_task(file, index, QJsonObject(), action); };
    c.find = [file] {
        return servcon::get_json(QStringLiteral("fileinfo"), QJsonValue(encode_segment(file)), servcon::Expect::Object);
    };
    // The whole list is kept in `latest` before filtering: the helper needs only the entries with
    // this action and a task, while the box later has to show all of them.
    c.items = [latest, action](const QJsonValue& info) {
        *latest = info.toObject().value(QStringLiteral("followups")).toArray();
        QJsonArray tasked;
        for (const QJsonValue& v : std::as_const(*latest))
            if (has_task(v.toObject()) && text_of(v.toObject().value(QStringLiteral("action"))) == action)
                tasked.append(v);
        return tasked;
    };
    // The filter above has already compared the action, so what is left matches.
    c.matches = [](const QJsonObject&) { return true; };
    c.before = QJsonArray(); // the button is offered only while no task exists
    // The callback captures this guarded pointer instead of `this` and checks it first, since the
    // box may be gone when the answer arrives.
    QPointer<FollowupBox> self(this);
    if (!edit::create_async(this, c, [self, latest](const edit::Created& made) {
            if (!self)
                return;
            // Not settled means that the reply itself has to be judged; on_reply does that and
            // also clears busy_.
            if (!made.settled) {
                self->on_reply(made.reply, true);
                return;
            }
            self->busy_ = false;
            // The list read from the server replaces the old one before the message appears, so
            // the row already shows its task.
            self->set_followups(*latest);
            const QString deadline = text_of(made.record.value(QStringLiteral("due_date")));
            self->show_message(deadline.isEmpty() ? quendal::tr("Aufgabe angelegt.")
                                                  : quendal::tr("Aufgabe angelegt, Frist {0}.")
                                                        .replace(QStringLiteral("{0}"), german_date(deadline)),
                               true);
            Q_EMIT self->call_finished();
        }))
        return;
    // Set only once the helper has accepted the call; after a refusal the box stays usable. The
    // callback clears the flag, so it has to run after create_async has returned.
    busy_ = true;
}

void FollowupBox::dismiss(int index, bool dismissed)
{
    if (busy_ || index < 0 || index >= items_.size())
        return;
    busy_ = true;
    const QString action = text_of(items_.at(index).toObject().value(QStringLiteral("action")));
    // run_call delivers only while the receiver lives, so the second lambda may use `this`. The
    // job runs on the worker and therefore gets a copy of file_.
    run_call(
        this, [file = file_, index, dismissed, action] { return followup_dismiss(file, index, dismissed, action); },
        [this](const servcon::ApiReply& reply) { on_reply(reply, false); });
}

void FollowupBox::on_reply(const servcon::ApiReply& reply, bool task)
{
    const QJsonObject answer = reply.object();
    // A success must bring the new list along; an ok reply without one falls through to the
    // general failure message below.
    if (reply.ok && answer.value(QStringLiteral("followups")).isArray()) {
        busy_ = false;
        set_followups(answer.value(QStringLiteral("followups")).toArray());
        // Stays empty for a dismissal, so show_message hides the line.
        QString message;
        if (task) {
            const QString deadline = text_of(answer.value(QStringLiteral("deadline")));
            message = deadline.isEmpty() ? quendal::tr("Aufgabe angelegt.")
                                         : quendal::tr("Aufgabe angelegt, Frist {0}.")
                                               .replace(QStringLiteral("{0}"), german_date(deadline));
        }
        show_message(message, true);
        Q_EMIT call_finished();
        return;
    }
    const QString error = reply.ok ? QString() : reply.error();
    if (!reply.ok && reply.http_status == 409 && error.contains(QStringLiteral("geändert"))) {
        // The list changed on the server: show the current one, then say why.
        busy_ = false;
        // reload returns at once while busy_ is set, hence the reset before it. It also emits
        // call_finished, so this branch must not.
        reload(error);
        return;
    }
    busy_ = false;
    show_message(error.isEmpty() ? quendal::tr("Das hat nicht geklappt.") : error, false);
    Q_EMIT call_finished();
}

void FollowupBox::reload(const QString& message)
{
    if (busy_)
        return;
    busy_ = true;
    run_call(
        this,
        [file = file_] {
            // A failed read keeps the suggestions shown and says why.
            servcon::ApiReply reply =
                servcon::get_json(QStringLiteral("fileinfo"), QJsonValue(encode_segment(file)), servcon::Expect::Object);
            if (reply.ok && !reply.object().contains(QStringLiteral("file")))
                reply.ok = false; // no document: nothing to show, nothing to say
            return reply;
        },
        [this, message](const servcon::ApiReply& reply) {
            busy_ = false;
            // A document without suggestions yields an empty array, which hides the whole box
            // together with its message line.
            if (reply.ok)
                set_followups(reply.object().value(QStringLiteral("followups")).toArray());
            // The caller's message wins over a read error. A failed read without an "error" entry
            // changes nothing on screen, but call_finished is still emitted.
            if (!message.isEmpty())
                show_message(message, false);
            else if (!reply.ok && reply.object().contains(QStringLiteral("error")))
                show_message(reply.error(), false);
            Q_EMIT call_finished();
        });
}

}  // namespace quendal::followup
