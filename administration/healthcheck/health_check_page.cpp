/*
 * Fetches the server's health report and shows it as a badge, a summary line and one framed box
 * per category, worst first. A run goes from run_check() through a short timer to _do_check(),
 * whose request runs on a worker; the answer comes back to the page, which shows either an error
 * or the report and then calls finish(). The disabled button serves as the lock for a running
 * check, and token_ drops answers that a newer run has overtaken. The functions in the health
 * namespace turn JSON into groups, text and colours from their arguments alone, while the class
 * owns the widgets.
 */
#include "administration/healthcheck/health_check_page.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/shell/appearance.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace quendal {

using namespace std::chrono_literals;

namespace health {

// A missing status and one that is not a string both give "unknown"; an empty string is passed on
// as it is.
QString status_of(const QJsonObject& check)
{
    const QJsonValue s = check.value(QStringLiteral("status"));
    return s.isString() ? s.toString() : QStringLiteral("unknown");
}

QList<Group> group_checks(const QJsonArray& checks)
{
    QList<Group> groups;
    for (const QJsonValue& v : checks) {
        const QJsonObject check = v.toObject();
        QString category = check.value(QStringLiteral("category")).toString();
        // Tests for the key, not for an empty text: a check without the key goes to "Sonstige",
        // while one whose category is empty or not a string forms a group with an empty title.
        if (!check.contains(QStringLiteral("category")))
            category = QStringLiteral("Sonstige");
        // A linear search over the list keeps the groups in order of first appearance, which a map
        // sorted by key would lose.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.category == category; });
        if (it == groups.end()) {
            groups.append(Group{category, 2, {}});
            it = groups.end() - 1;
        }
        it->checks.append(check);
        // The rank can only fall from 2 towards 0. Statuses warning, error, warning give 1, 0, 0:
        // the min() keeps the later warning from lifting the group out of the error rank.
        const QString status = status_of(check);
        if (status == QLatin1String("error"))
            it->rank = 0;
        else if (status == QLatin1String("warning"))
            it->rank = std::min(it->rank, 1);
    }
    // The sort must be stable to keep first appearance within a rank: A(2), B(0), C(2), D(1)
    // become B, D, A, C.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.rank < b.rank; });
    return groups;
}

QString summary_text(const QJsonObject& report)
{
    const QJsonObject s = report.value(QStringLiteral("summary")).toObject();
    // A missing or non-numeric count is shown as 0.
    const auto n = [&s](const char* key) { return QString::number(s.value(QLatin1String(key)).toInteger()); };
    // The five values go into one arg() call, so a "%1" inside the timestamp is not taken for a
    // placeholder. The cut at 19 characters keeps yyyy-MM-ddTHH:mm:ss and drops fractions or a
    // zone behind it.
    return QStringLiteral("%1 Prüfungen: %2 OK, %3 Warnungen, %4 Fehler  —  %5")
        .arg(n("total"), n("ok"), n("warnings"), n("errors"),
             report.value(QStringLiteral("timestamp")).toString().left(19));
}

QString dot_color(const QString& status, bool dark)
{
    if (status == QLatin1String("ok"))
        return dark ? QStringLiteral("#4caf50") : QStringLiteral("#28a745");
    if (status == QLatin1String("warning"))
        return dark ? QStringLiteral("#ff9800") : QStringLiteral("#ffc107");
    // Every status other than "ok" and "warning" ends here, "unknown" included.
    return dark ? QStringLiteral("#f44336") : QStringLiteral("#dc3545");
}

} // namespace health

// The colour scheme is read once into dark_, so boxes built later by this page keep the scheme it
// was created under.
HealthCheckTabUI::HealthCheckTabUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args)), dark_(appearance::is_dark())
{
    auto* outer = new QVBoxLayout(this);
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(quendal::tr("System-Status"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    badge_ = new QLabel(this);
    badge_->setTextFormat(Qt::PlainText);
    button_ = new QPushButton(quendal::tr("Prüfung starten"), this);
    button_->setMinimumWidth(140);
    connect(button_, &QPushButton::clicked, this, &HealthCheckTabUI::run_check);
    head->addWidget(title);
    head->addWidget(badge_);
    head->addStretch();
    head->addWidget(button_);
    outer->addLayout(head);
    summary_ = new QLabel(this);
    // The summary shows server text (timestamp, error detail), so markup in it must appear
    // literally.
    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(true);
    summary_->setStyleSheet(QStringLiteral("color: grey; font-size: 13px;"));
    outer->addWidget(summary_);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    results_ = new QWidget(scroll);
    results_layout_ = new QVBoxLayout(results_);
    results_layout_->setContentsMargins(0, 0, 0, 0);
    // The stretch stays the last layout item for the page's lifetime and pushes the boxes to the
    // top; _display_results() inserts before it.
    results_layout_->addStretch();
    scroll->setWidget(results_);
    outer->addWidget(scroll, 1);

    // With the page as context object, the timer is dropped if the page is destroyed first.
    QTimer::singleShot(interval_ms("healthcheck.FIRST_DELAY", 500), this, &HealthCheckTabUI::run_check);
}

// An empty background leaves the badge uncoloured, and `color` is then ignored.
void HealthCheckTabUI::set_badge(const QString& text, const QString& background, const QString& color)
{
    badge_->setText(text);
    QString style = QStringLiteral("font-size: 16px; padding: 4px 12px; border-radius: 8px;");
    if (!background.isEmpty())
        style += QStringLiteral(" background: %1; color: %2;").arg(background, color);
    badge_->setStyleSheet(style);
}

void HealthCheckTabUI::run_check()
{
    // The button's state is the lock: if the user presses it before the first timed run fires,
    // that run returns here as long as the check is still going.
    if (!button_->isEnabled())
        return; // one check at a time
    button_->setEnabled(false);
    button_->setText(quendal::tr("Prüfe..."));
    set_badge(quendal::tr("⏳ Läuft..."), {}, {});
    summary_->clear();
    // Going back to the event loop before sending lets the "Läuft" state be painted first.
    QTimer::singleShot(interval_ms("healthcheck.SEND_DELAY", 100), this, &HealthCheckTabUI::_do_check);
}

void HealthCheckTabUI::_do_check()
{
    const quint64 token = token_.next();
    // The page may be closed while the request is running; the pointer then reads null in the
    // answer handler.
    QPointer<HealthCheckTabUI> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [] {
            return servcon::send_request("GET", QStringLiteral("admin/health-check"), std::nullopt,
                                         std::chrono::milliseconds(interval_ms("healthcheck.TIMEOUT", 20000)))
                .expect(servcon::Expect::Object);
        },
        [self, token](servcon::ApiReply answer) {
            // Leaves without finish(), because the button belongs to the newer run. Below, status
            // 0 is tested before `ok`, so a server that did not answer gets its own text.
            if (!self || !self->token_.is_current(token))
                return;
            // Only the server's report is shown as one; a refusal or a
            // proxy's page is an error, never "Probleme erkannt".
            if (answer.http_status == 0)
                self->_show_error(QStringLiteral("Keine Antwort vom Server. Ist der API-Server erreichbar?"));
            else if (!answer.ok)
                self->_show_error(QStringLiteral("Fehler beim Health-Check: ") + answer.error());
            else
                self->_display_results(answer.object());
            // Comes after the display, so listeners of check_finished find the new content. The
            // flag says whether the server answered, not whether it is healthy: a refusal counts
            // as answered.
            self->finish(answer.http_status != 0);
        });
}

void HealthCheckTabUI::finish(bool answered)
{
    // Unlocked before the signal, so a slot connected to it can start the next check at once.
    button_->setEnabled(true);
    button_->setText(quendal::tr("Erneut prüfen"));
    Q_EMIT check_finished(answered);
}

void HealthCheckTabUI::_show_error(const QString& text)
{
    set_badge(quendal::tr("❌ Fehler"), QStringLiteral("#f8d7da"), QStringLiteral("#721c24"));
    summary_->setText(text);
    // Boxes of an earlier report must not stand beside an error.
    _clear_results();
}

void HealthCheckTabUI::_clear_results()
{
    // category_boxes() returns a list of its own, so deleting during the loop is fine; a deleted
    // box also leaves the layout, and the stretch remains.
    for (QGroupBox* box : category_boxes())
        delete box;
}

QList<QGroupBox*> HealthCheckTabUI::category_boxes() const
{
    // Looks at direct children only, which is why _create_category_group() must parent its boxes
    // to results_.
    return results_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly);
}

void HealthCheckTabUI::_display_results(const QJsonObject& report)
{
    report_ = report;
    _clear_results();
    // A missing or unfamiliar value falls through to "Probleme erkannt".
    const QString overall = report.value(QStringLiteral("overall")).toString();
    if (overall == QLatin1String("healthy"))
        set_badge(quendal::tr("✅ System gesund"), dark_ ? "#1b4332" : "#d4edda", dark_ ? "#95d5b2" : "#155724");
    else if (overall == QLatin1String("warning"))
        set_badge(quendal::tr("⚠️ Warnungen"), dark_ ? "#433500" : "#fff3cd", dark_ ? "#ffd060" : "#856404");
    else
        set_badge(quendal::tr("❌ Probleme erkannt"), dark_ ? "#4a1c1c" : "#f8d7da", dark_ ? "#f5a0a0" : "#721c24");
    summary_->setText(health::summary_text(report));
    // After clearing, the layout holds just the stretch, so indexes 0, 1, 2 … place the boxes in
    // rank order ahead of it.
    int at = 0;
    for (const health::Group& g : health::group_checks(report.value(QStringLiteral("checks")).toArray()))
        results_layout_->insertWidget(at++, _create_category_group(g));
}

// group.rank indexes the icons and both colour tables, so it must stay within 0 to 2; a further
// rank needs an entry in all three.
QGroupBox* HealthCheckTabUI::_create_category_group(const health::Group& group)
{
    static const char* icons[] = {"❌", "⚠️", "✅"};
    struct Look {
        const char *border, *background;
    };
    static const Look light[] = {{"#f5c6cb", "#fff5f5"}, {"#ffeeba", "#fffbf0"}, {"#e0e0e0", "#ffffff"}};
    static const Look dark[] = {{"#5c1a1a", "#2a1a1a"}, {"#5c4a00", "#2a2500"}, {"#3e3e3e", "#2b2b2b"}};
    const Look& look = (dark_ ? dark : light)[group.rank];
    auto* box = new QGroupBox(QString::fromUtf8(icons[group.rank]) + QStringLiteral("  ") + group.category, results_);
    box->setProperty("rank", group.rank);
    box->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; background: %2; border-radius: 8px;"
                                      " margin-top: 14px; padding-top: 8px; font-size: 14px; font-weight: bold; }"
                                      "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }")
                           .arg(QLatin1String(look.border), QLatin1String(look.background)));
    auto* layout = new QVBoxLayout(box);
    for (const QJsonValue& v : group.checks)
        layout->addWidget(_create_check_row(v.toObject(), box));
    return box;
}

QWidget* HealthCheckTabUI::_create_check_row(const QJsonObject& check, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("checkRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* dot = new QLabel(QStringLiteral("●"), row);
    dot->setObjectName(QStringLiteral("checkDot"));
    dot->setStyleSheet(QStringLiteral("color: %1; font-weight: normal;").arg(health::dot_color(health::status_of(check), dark_)));
    auto* name = new QLabel(check.value(QStringLiteral("name")).toString(), row);
    name->setObjectName(QStringLiteral("checkName"));
    name->setTextFormat(Qt::PlainText);
    // The fixed width lines up the details of all rows in one column.
    name->setFixedWidth(220);
    name->setWordWrap(true);
    name->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px;"));
    auto* detail = new QLabel(check.value(QStringLiteral("detail")).toString(), row);
    detail->setObjectName(QStringLiteral("checkDetail"));
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setStyleSheet(QStringLiteral("color: grey; font-size: 12px; font-weight: normal;"));
    // Top alignment keeps dot and name at the first line when a long detail wraps.
    layout->addWidget(dot, 0, Qt::AlignTop);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(detail, 1);
    return row;
}

} // namespace quendal
