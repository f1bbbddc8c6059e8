#include "core/edit/record_edit.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QPointer>

#include <memory>

namespace quendal::edit {

namespace {

const Logger& log_edit()
{
    static const Logger logger("edit");
    return logger;
}

// A missing field reads as null: a server that leaves out an empty field
// changed nothing.
QJsonValue field(const QJsonObject& record, const QString& key)
{
    const QJsonValue v = record.value(key);
    return v.isUndefined() ? QJsonValue(QJsonValue::Null) : v;
}

QString label_of(const QString& key, const Labels& labels)
{
    const QString label = labels.value(key);
    return label.isEmpty() ? key : label;
}

QString shown_value(const QJsonValue& v)
{
    QString text;
    if (v.isArray()) {
        QStringList parts;
        for (const QJsonValue& item : v.toArray())
            parts << json_text(item);
        text = parts.join(QStringLiteral(", "));
    } else {
        text = json_text(v);
    }
    text = text.simplified();
    if (text.size() > 80)
        text = text.left(79) + QChar(0x2026);
    return text.isEmpty() ? quendal::tr("(leer)") : text;
}

} // namespace

QJsonObject changed_fields(const QJsonObject& shown, const QJsonObject& now)
{
    QJsonObject out;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (field(shown, it.key()) != (it.value().isUndefined() ? QJsonValue(QJsonValue::Null) : it.value()))
            out.insert(it.key(), it.value());
    return out;
}

QStringList conflicting_fields(const QJsonObject& opened, const QJsonObject& fresh, const QJsonObject& changes)
{
    QStringList out;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const QJsonValue before = field(opened, it.key());
        const QJsonValue now = field(fresh, it.key());
        if (before != now && now != it.value())
            out << it.key();
    }
    return out;
}

QJsonObject merged(QJsonObject record, const QJsonObject& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

QString conflict_text(const QStringList& fields, const Labels& labels)
{
    QStringList names;
    for (const QString& f : fields)
        names << label_of(f, labels);
    return quendal::tr("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ({0}). Ihre Änderung "
                       "trotzdem speichern?")
        .replace(QStringLiteral("{0}"), names.join(QStringLiteral(", ")));
}

QString input_text(const QJsonObject& changes, const Labels& labels)
{
    QStringList lines{quendal::tr("Ihre ungespeicherten Eingaben:")};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        lines << label_of(it.key(), labels) + QStringLiteral(": ") + shown_value(it.value());
    return lines.join(QLatin1Char('\n'));
}

QString unchanged_text()
{
    return quendal::tr("Keine Änderungen – es wurde nichts gespeichert.");
}

QString deleted_text()
{
    return quendal::tr("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz gelöscht. Ihre Eingaben bleiben "
                       "im Fenster erhalten.");
}

void RecordEdit::open(const QJsonObject& record, const QJsonObject& shown)
{
    record_ = record;
    shown_ = shown;
    open_ = true;
}

RecordEdit::Check RecordEdit::look_again(const Route& route)
{
    Check check;
    if (!route.read) { // nothing to compare with: written as it is
        check.read = servcon::ApiReply{QJsonObject{}, true, 200};
        return check;
    }
    check.read = route.read();
    if (!check.read.ok) {
        check.deleted = check.read.http_status == 404 || check.read.http_status == 410;
        return check;
    }
    check.fresh = route.unwrap ? route.unwrap(check.read.value) : check.read.value.toObject();
    check.deleted = check.fresh.isEmpty();
    return check;
}

bool RecordEdit::decide(QWidget* parent, const Check& check, const QJsonObject& changes, const Labels& labels,
                        Outcome& outcome) const
{
    if (check.deleted) {
        log_edit().info(QStringLiteral("Eintrag beim Speichern nicht mehr vorhanden"));
        msg::warning(parent, deleted_text());
        outcome.result = Result::Deleted;
        outcome.reply = check.read;
        return false;
    }
    if (!check.read.ok) {
        outcome.result = Result::Failed;
        outcome.reply = check.read;
        return false;
    }
    const QStringList conflicts = conflicting_fields(record_, check.fresh, changes);
    if (conflicts.isEmpty())
        return true;
    msg::Request question;
    question.kind = msg::Kind::Question;
    question.title = quendal::tr("Gleichzeitige Änderung");
    question.text = conflict_text(conflicts, labels);
    question.informative = input_text(changes, labels);
    question.buttons = QMessageBox::Save | QMessageBox::Reset | QMessageBox::Cancel;
    question.default_button = QMessageBox::Cancel;
    const auto answer = msg::show(parent, question,
                                  {{QMessageBox::Save, quendal::tr("Speichern")},
                                   {QMessageBox::Reset, quendal::tr("Neu laden")},
                                   {QMessageBox::Cancel, quendal::tr("Abbrechen")}});
    if (answer == QMessageBox::Save)
        return true;
    if (answer == QMessageBox::Reset) {
        outcome.result = Result::Reload;
        outcome.record = check.fresh;
    } else {
        outcome.result = Result::Cancelled;
    }
    return false;
}

QJsonObject RecordEdit::body(const Route& route, const QJsonObject& fresh, const QJsonObject& changes)
{
    if (route.whole)
        return merged(fresh, changes);
    QJsonObject out = merged(route.key, changes);
    if (route.complete)
        route.complete(out, fresh);
    return out;
}

void RecordEdit::finish(Outcome& outcome, const QJsonObject& fresh, const QJsonObject& changes, const QJsonObject& now)
{
    if (!outcome.reply.ok) {
        outcome.result = Result::Failed;
        return;
    }
    outcome.result = Result::Saved;
    outcome.record = merged(fresh, changes);
    record_ = outcome.record;
    shown_ = now;
}

Outcome RecordEdit::save(QWidget* parent, const QJsonObject& now, const Route& route, const Labels& labels)
{
    Outcome outcome;
    const QJsonObject changes = this->changes(now);
    if (changes.isEmpty()) {
        outcome.result = Result::Unchanged;
        outcome.record = record_;
        return outcome;
    }
    const Check check = look_again(route);
    if (!decide(parent, check, changes, labels, outcome))
        return outcome;
    outcome.sent = body(route, check.fresh, changes);
    outcome.reply = route.write(outcome.sent);
    finish(outcome, check.fresh, changes, now);
    return outcome;
}

void RecordEdit::save_async(QWidget* parent, const QJsonObject& now, const Route& route, const Labels& labels,
                            std::function<void(const Outcome&)> done)
{
    const QJsonObject changes = this->changes(now);
    if (changes.isEmpty()) {
        Outcome outcome;
        outcome.result = Result::Unchanged;
        outcome.record = record_;
        done(outcome);
        return;
    }
    QPointer<QWidget> guard(parent);
    WorkerKeeper::instance().run<Check>(
        parent, [route] { return look_again(route); },
        [this, guard, route, labels, changes, now, done](Check check) {
            Outcome outcome;
            if (!decide(guard, check, changes, labels, outcome)) {
                done(outcome);
                return;
            }
            outcome.sent = body(route, check.fresh, changes);
            auto state = std::make_shared<Outcome>(outcome);
            WorkerKeeper::instance().run<servcon::ApiReply>(
                guard.data(), [route, sent = outcome.sent] { return route.write(sent); },
                [this, state, fresh = check.fresh, changes, now, done](servcon::ApiReply reply) {
                    state->reply = reply;
                    finish(*state, fresh, changes, now);
                    done(*state);
                });
        });
}

void edit_in_dialog(QWidget* parent, const QJsonObject& record, const std::function<Editor(const QJsonObject&)>& open,
                    const Route& route, const Labels& labels, const std::function<void(const Outcome&)>& done)
{
    RecordEdit edit;
    QJsonObject shown = record;
    for (bool fresh = true;;) {
        const Editor editor = open(shown);
        if (fresh)
            edit.open(shown, editor.values());
        fresh = false;
        if (editor.run() != QDialog::Accepted) {
            Outcome closed;
            closed.result = Result::Cancelled;
            if (done)
                done(closed);
            return;
        }
        const QJsonObject now = editor.values();
        const Outcome out = edit.save(parent, now, route, labels);
        switch (out.result) {
        case Result::Reload:
            shown = out.record;
            fresh = true;
            continue;
        case Result::Cancelled:
        case Result::Deleted:
            shown = merged(shown, now);
            continue;
        case Result::Failed:
            if (done)
                done(out);
            shown = merged(shown, now);
            continue;
        case Result::Saved:
        case Result::Unchanged:
            if (done)
                done(out);
            return;
        }
    }
}

} // namespace quendal::edit
