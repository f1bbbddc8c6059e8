/*
 * Carries a report along a chain of roads and tells the user how it ended. submit_report starts a
 * worker that builds the JSON and calls send_report, which tries the server and then the
 * practice's mail account. The RoadOutcome goes back to the GUI thread, where finish_report shows
 * the message and, for a prepared report, opens the mail program. The Submitted value it returns
 * reaches the caller through done.
 */
#include "administration/bugreport/submit_report.h"

#include "administration/bugreport/support_api.h"
#include "administration/bugreport/support_report.h"
#include "communication/send/send_rules.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/ui/desktop_opener.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QCursor>
#include <QJsonArray>
#include <QPointer>
#include <QWidget>

namespace quendal::bugreport {

namespace {

// An address made of blanks counts as none, so such a record is passed over.
bool has_email(const QJsonValue& v)
{
    return v.isObject() && !send::text_of(v.toObject().value(QStringLiteral("email"))).trimmed().isEmpty();
}

// Kinds other than the wish, an empty one included, are worded as a bug report.
QString what_of(const QString& kind)
{
    return kind == QLatin1String(kKindWish) ? quendal::tr("Ihr Wunsch") : quendal::tr("Der Fehlerbericht");
}

// The answer statuses that leave the mail road open: the server is there
// but cannot pass the report on.
bool falls_back(int status)
{
    return status == 404 || status == 502 || status == 503 || status == 504;
}

// Through the practice account and the server's relay; true only on the
// relay's own success answer (a refused mail is not sent).
bool send_by_practice_mail(const QString& subject, const QString& text)
{
    // An exception counts as not sent, so the report still reaches the prepared message.
    try {
        const std::optional<QJsonObject> account = practice_mail_account();
        if (!account)
            return false;
        send::RelayMail mail;
        mail.to = support_email();
        mail.subject = subject.left(kMailSubjectMax);
        mail.msg = text;
        const servcon::ApiReply answer =
            servcon::post_data(QStringLiteral("email/email"), send::relay_body(mail, send::relay_sender(*account)));
        return answer.ok && send::relay_sent(answer.raw);
    } catch (...) {
        console(QStringLiteral("E-Mail-Versand fehlgeschlagen: ") + what_of_current());
        return false;
    }
}

} // namespace

std::optional<QJsonObject> practice_mail_account()
{
    const QJsonValue answer = servcon::get_jsondata(QStringLiteral("settings/praxismail/all"), QString());
    if (has_email(answer))
        return answer.toObject();
    // toArray gives an empty array for anything that is not one: a single object without an email
    // skips the loop and ends at nullopt.
    for (const QJsonValue& v : answer.toArray())
        if (has_email(v))
            return v.toObject();
    return std::nullopt;
}

// The order of the tests matters: success first, then the unknown case, which must end here, then
// a final refusal. What is left goes by mail. A body with status 400 is refused, while 503, or an
// error body without a status, goes on to the mail account.
RoadOutcome send_report(const QJsonObject& report, const QString& subject)
{
    RoadOutcome out;
    out.kind = report.value(QStringLiteral("kind")).toString();
    const servcon::ApiReply reply = servcon::send_support_report(report);
    const QJsonObject answer = reply.object();
    // An ok reply alone is not enough: without an issue number, or with an error beside it, the
    // report does not count as taken.
    if (reply.ok && answer.contains(QStringLiteral("issue")) && !answer.contains(QStringLiteral("error"))) {
        out.road = Road::Server;
        out.issue = send::text_of(answer.value(QStringLiteral("issue")));
        out.repeat = answer.value(QStringLiteral("repeat")).toBool();
        return out;
    }
    // The server may have taken it: a mail as well would bring it twice.
    if (reply.unknown()) {
        out.road = Road::Unknown;
        return out;
    }
    // Routed by the ErrorReply's own status: 401, 403 and 404 carry none.
    if (!reply.ok && answer.contains(QStringLiteral("status"))
        && !falls_back(answer.value(QStringLiteral("status")).toInt())) {
        out.road = Road::Refused;
        out.error = answer.value(QStringLiteral("error")).toString();
        return out;
    }
    // Written before the mail attempt because the prepared message needs the same text if that
    // attempt fails.
    out.text = report_text(report, clock().now());
    out.road = send_by_practice_mail(subject, out.text) ? Road::Mail : Road::Prepared;
    return out;
}

Submitted finish_report(QWidget* parent, const RoadOutcome& outcome, const QString& subject)
{
    const QString what = what_of(outcome.kind);
    // Prepared is the one case that leaves the switch without returning; the code below handles
    // it.
    switch (outcome.road) {
    case Road::Server:
        msg::info(parent,
                  outcome.repeat ? quendal::tr("Vielen Dank! Dieser Fehler ist bei Havrel schon bekannt (Nr. {0}). "
                                               "Ihre Meldung wurde dort ergänzt.")
                                       .replace(QStringLiteral("{0}"), outcome.issue)
                                 : quendal::tr("Vielen Dank! {0} ist bei Havrel eingegangen (Nr. {1}).")
                                       .replace(QStringLiteral("{0}"), what)
                                       .replace(QStringLiteral("{1}"), outcome.issue),
                  quendal::tr("Gesendet"));
        return Submitted::OnItsWay;
    case Road::Unknown:
        msg::warning(parent,
                     quendal::tr("Der Server hat nicht geantwortet. {0} ist möglicherweise trotzdem bei Havrel "
                                 "eingegangen. Bitte senden Sie ihn nicht noch einmal; bei Fragen erreichen Sie den "
                                 "Support unter {1}.")
                         .replace(QStringLiteral("{0}"), what)
                         .replace(QStringLiteral("{1}"), support_email()),
                     quendal::tr("Möglicherweise gesendet"));
        return Submitted::MaybeArrived;
    case Road::Refused:
        msg::warning(parent,
                     outcome.error.isEmpty()
                         ? quendal::tr("{0} konnte nicht gesendet werden.").replace(QStringLiteral("{0}"), what)
                         : outcome.error,
                     quendal::tr("Nicht gesendet"));
        return Submitted::NotSent;
    case Road::Mail:
        msg::info(parent,
                  quendal::tr("Vielen Dank! {0} wurde per E-Mail an den Support gesendet.")
                      .replace(QStringLiteral("{0}"), what),
                  quendal::tr("Gesendet"));
        return Submitted::OnItsWay;
    case Road::Prepared:
        break;
    }
    const QUrl url = prepared_mail_url(support_email(), subject, prepared_body(outcome.text));
    // Handing the message to the mail program counts as on its way, so the dialog closes although
    // the user still has to send the mail there.
    if (url.isValid() && open_outside_url(url)) {
        msg::info(parent,
                  quendal::tr("Ein E-Mail-Fenster wurde geöffnet. Bitte senden Sie die E-Mail ab.\n\n"
                              "Log-Dateien finden Sie unter:\n{0}")
                      .replace(QStringLiteral("{0}"), log_dir()),
                  quendal::tr("E-Mail vorbereitet"));
        return Submitted::OnItsWay;
    }
    msg::warning(parent,
                 quendal::tr("{0} konnte nicht gesendet werden.\n\nBitte senden Sie ihn manuell an {1}.\n"
                             "Log-Dateien: {2}")
                     .replace(QStringLiteral("{0}"), what)
                     .replace(QStringLiteral("{1}"), support_email())
                     .replace(QStringLiteral("{2}"), log_dir()),
                 quendal::tr("Versand fehlgeschlagen"));
    return Submitted::NotSent;
}

void submit_report(QWidget* parent, std::function<QJsonObject()> make_report, const QString& subject, Done done)
{
    // Override cursors form a stack, so this needs exactly one restore, made when the outcome
    // arrives.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QPointer<QWidget> owner(parent);
    // The application receives the result, so the cursor comes back and the
    // message is shown even when the dialog went meanwhile.
    WorkerKeeper::instance().run<RoadOutcome>(
        QCoreApplication::instance(),
        [make_report = std::move(make_report), subject] {
            QJsonObject report;
            try {
                report = make_report();
            } catch (...) {
                // With no report built there is nothing to mail either, so the outcome is Refused,
                // which ends the chain and shows the exception's text.
                RoadOutcome failed;
                failed.road = Road::Refused;
                failed.error = what_of_current();
                return failed;
            }
            return send_report(report, subject);
        },
        [owner, subject, done = std::move(done)](RoadOutcome outcome) {
            // Comes before finish_report, whose message waits for the user and should not do so
            // under a wait cursor.
            QApplication::restoreOverrideCursor();
            // A parent destroyed meanwhile gives null here, and the message then appears without
            // one.
            const Submitted result = finish_report(owner.data(), outcome, subject);
            if (done)
                done(result);
        });
}

void submit_report(QWidget* parent, const QJsonObject& report, const QString& subject, Done done)
{
    // Wraps the finished report in a callable, so both overloads share one path through the
    // worker.
    submit_report(parent, [report] { return report; }, subject, std::move(done));
}

} // namespace quendal::bugreport
