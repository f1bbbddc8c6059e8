#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Sending a SupportReport: to the practice server, else through the
// practice's mail account, else as a prepared message in the user's mail
// program, else a warning naming the support address and the log folder.
// A report that left for the server and got no answer may be at the maker
// already: it takes no other road.
namespace quendal::bugreport {

enum class Road {
    Server,   // the server took it (issue, repeat)
    Refused,  // the server refused it for good: stop with its message
    Mail,     // sent through the practice mail account
    Prepared, // neither: a prepared message is the next road
    Unknown,  // it left for the server and no answer came: it may be there
};

// What became of a submitted report, for the dialog.
enum class Submitted {
    OnItsWay,     // the dialog may close
    NotSent,      // the user may change something or try again later
    MaybeArrived, // it may be at the maker: no second send of the same input
};

struct RoadOutcome {
    Road road = Road::Prepared;
    QString kind;   // the report's kind
    QString issue;  // Server: the number at the maker
    bool repeat = false;
    QString error;  // Refused: the server's text
    QString text;   // the report as mail text (Mail, Prepared)
};

// The first record of "settings/praxismail/all" with an `email` (a single
// record also counts); nothing without one or when the read fails.
std::optional<QJsonObject> practice_mail_account();

// The blocking roads, for a worker: the server, then the mail account.
RoadOutcome send_report(const QJsonObject& report, const QString& subject);

// On the GUI thread: the message of the outcome, the prepared message when
// it comes to that.
Submitted finish_report(QWidget* parent, const RoadOutcome& outcome, const QString& subject);

// Builds the report and takes the roads on a worker with the wait cursor
// shown, then finishes on the GUI thread and calls `done` with the result.
// The messages still come when `parent` went meanwhile (without a parent).
using Done = std::function<void(Submitted)>;
void submit_report(QWidget* parent, std::function<QJsonObject()> make_report, const QString& subject, Done done);
void submit_report(QWidget* parent, const QJsonObject& report, const QString& subject, Done done);

} // namespace quendal::bugreport
