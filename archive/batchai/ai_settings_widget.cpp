/*
 * Builds the settings page on which an admin chooses how many years back the server tags older
 * documents by itself. The constructor lays out the widgets and calls load(), which fetches the
 * settings on a worker and passes them to apply() on the GUI side. apply() rewrites the choices
 * with open counts and estimates and selects the stored value. save() sends the chosen number of
 * years and, on success, loads everything again.
 */
#include "archive/batchai/ai_settings_widget.h"

#include "archive/batchai/batch_ai_api.h"
#include "archive/batchai/batch_ai_texts.h"
#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

QString only_admins()
{
    return quendal::tr("Nur Administratoren können das ändern.");
}

} // namespace

// Pairs of years and label, where 0 years means no limit. The order matters: apply() writes its
// labels by position and expects entry i of the box to be entry i of this list.
QList<QPair<int, QString>> AiSettingsWidget::choices()
{
    return {{1, quendal::tr("Letztes Jahr")},   {2, quendal::tr("Letzte 2 Jahre (empfohlen)")},
            {3, quendal::tr("Letzte 3 Jahre")}, {5, quendal::tr("Letzte 5 Jahre")},
            {10, quendal::tr("Letzte 10 Jahre")}, {0, quendal::tr("Alle Dokumente")}};
}

AiSettingsWidget::AiSettingsWidget(QWidget* parent) : QWidget(parent)
{
    // Upper and lower case do not matter, and a missing role reads as an empty string, so it does
    // not count as admin.
    admin_ = config::user().value(QStringLiteral("role")).toString().compare(QLatin1String("admin"), Qt::CaseInsensitive) == 0;
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("KI-Verschlagwortung"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    layout->addWidget(title);
    auto* group = new QGroupBox(quendal::tr("Ältere Dokumente"), this);
    auto* g = new QVBoxLayout(group);
    auto* text = new QLabel(
        quendal::tr("Neue Dokumente werden beim Hochladen immer verschlagwortet (Zusammenfassung, Dokumenttyp, Schlagworte, "
                    "ICD-10).\nHier legen Sie fest, wie weit zurück der Server ältere Dokumente automatisch nachholt (Eingang "
                    "und Archivlauf). Maßgeblich ist das Datum des Dokuments.\nEinzelne Patienten und einzelne Dokumente "
                    "lassen sich jederzeit von Hand verschlagworten, auch wenn sie älter sind."),
        group);
    text->setWordWrap(true);
    g->addWidget(text);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(quendal::tr("Automatisch verschlagworten:"), group));
    choice_ = new QComboBox(group);
    // The years go in as item data, so that finding and saving a choice does not depend on the
    // label, which apply() rewrites.
    for (const auto& [years, label] : choices())
        choice_->addItem(label, years);
    row->addWidget(choice_, 1);
    g->addLayout(row);
    status_ = new QLabel(group);
    // The label also shows error texts from replies; as plain text, markup in them is shown
    // literally rather than rendered.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    g->addWidget(status_);
    layout->addWidget(group);
    save_ = new QPushButton(quendal::tr("speichern"), this);
    if (!admin_)
        save_->setToolTip(only_admins());
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(save_, &QPushButton::clicked, this, &AiSettingsWidget::save);
    // Comes last, because load() uses the status label, the box and the button created above.
    load();
}

// Locks the controls until apply() has a valid answer. After a failed load they stay locked, so no
// choice can be saved without the stored one having been shown.
void AiSettingsWidget::load()
{
    status_->setText(quendal::tr("Lade Einstellungen und Statistik vom Server …"));
    choice_->setEnabled(false);
    save_->setEnabled(false);
    WorkerKeeper::instance().run<Loaded>(
        this,
        [] {
            Loaded l;
            l.settings = batchai::ai_settings();
            // The statistics are used only in the line about the cutoff date, so the second
            // request is left out when the settings carry no cutoff.
            if (!l.settings.is_error() && l.settings.object().contains(QStringLiteral("cutoff")))
                l.stats = batchai::ai_settings_status();
            return l;
        },
        [this](Loaded l) {
            apply(l);
            // Emitted after a failed load as well; it says that the answer was handled, not that
            // it was good.
            Q_EMIT loaded();
        });
}

void AiSettingsWidget::apply(const Loaded& loaded)
{
    if (loaded.settings.is_error()) {
        const QString e = loaded.settings.error();
        status_->setText(e.isEmpty() ? quendal::tr("Die Einstellungen konnten nicht geladen werden.") : e);
        return;
    }
    const QJsonObject s = loaded.settings.object();
    // Labels anew, so a reload does not stack the counts.
    const auto base = choices();
    // Removes an entry that an earlier load appended for an unusual number of years. With 6 fixed
    // choices, a seventh such as "Letzte 7 Jahre" goes here and is added again below if still
    // needed.
    while (choice_->count() > base.size())
        choice_->removeItem(choice_->count() - 1);
    // Keyed by years, so the order of the server's options need not match that of the box.
    QHash<int, QJsonObject> options;
    for (const QJsonValue& v : s.value(QStringLiteral("options")).toArray())
        options.insert(v.toObject().value(QStringLiteral("years")).toInt(), v.toObject());
    bool provisional = false;
    QString unit;
    const QJsonArray option_list = s.value(QStringLiteral("options")).toArray();
    if (!option_list.isEmpty())
        unit = option_list.first().toObject().value(QStringLiteral("estimate")).toObject().value(QStringLiteral("unit")).toString();
    for (int i = 0; i < base.size(); ++i) {
        QString label = base[i].second;
        QString tip;
        // A choice without a server option keeps its plain label, and the empty tip clears a
        // tooltip from an earlier load.
        if (options.contains(base[i].first)) {
            const QJsonObject o = options.value(base[i].first);
            const qint64 documents = qint64(o.value(QStringLiteral("documents")).toDouble());
            const QJsonObject estimate = o.value(QStringLiteral("estimate")).toObject();
            label += quendal::tr(" – {0} Dokumente offen").replace(QStringLiteral("{0}"), QString::number(documents));
            // With nothing open, the label ends at " – 0 Dokumente offen", without an amount or
            // tooltip. With 120 open, the estimated amount follows after a comma.
            if (documents != 0) {
                label += QStringLiteral(", ") + batchai::estimate_amount(estimate, false);
                tip = batchai::estimate_split(estimate);
            }
        }
        choice_->setItemText(i, label);
        choice_->setItemData(i, tip, Qt::ToolTipRole);
    }
    // One provisional estimate among the options is enough for the note at the end of the status
    // text.
    for (const QJsonValue& v : option_list)
        provisional = provisional || v.toObject().value(QStringLiteral("estimate")).toObject().value(QStringLiteral("provisional")).toBool();
    // The default of 2 applies only when the key is missing. A stored 0 stays 0 and selects "Alle
    // Dokumente".
    const int years = s.contains(QStringLiteral("auto_years")) ? s.value(QStringLiteral("auto_years")).toInt() : 2;
    int index = choice_->findData(years);
    // A stored value outside the list, such as 7, gets an entry of its own, so the box shows what
    // is really set and saving without a change sends the same value back.
    if (index < 0) {
        choice_->addItem(quendal::tr("Letzte {0} Jahre").replace(QStringLiteral("{0}"), QString::number(years)), years);
        index = choice_->count() - 1;
    }
    choice_->setCurrentIndex(index);

    QStringList lines;
    const QString cutoff = s.value(QStringLiteral("cutoff")).toString();
    if (!cutoff.isEmpty()) {
        lines << quendal::tr("Automatisch werden Dokumente ab dem {0} verschlagwortet.")
                     .replace(QStringLiteral("{0}"), batchai::german_date(cutoff));
        const QJsonObject stats = loaded.stats ? loaded.stats->object() : QJsonObject();
        if (stats.contains(QStringLiteral("pending_older")))
            lines << quendal::tr("Ohne KI bleiben derzeit {0} ältere Dokumente, noch zu verarbeiten sind {1}.")
                         .replace(QStringLiteral("{0}"), QString::number(stats.value(QStringLiteral("pending_older")).toInteger()))
                         .replace(QStringLiteral("{1}"), QString::number(stats.value(QStringLiteral("pending_recent")).toInteger()));
    } else {
        lines << quendal::tr("Alle Dokumente werden automatisch verschlagwortet, auch sehr alte. Bei großen Archiven kann das "
                             "Tage dauern und belastet den Server.");
    }
    const QJsonValue remaining = s.value(QStringLiteral("budget")).toObject().value(QStringLiteral("remaining"));
    // A missing or null value drops the line, while a balance of 0 is a number and is shown as
    // 0,00.
    if (remaining.isDouble()) {
        QLocale german(QLocale::German);
        // Without group separators, 1234.5 appears as 1234,50.
        german.setNumberOptions(QLocale::OmitGroupSeparator);
        lines << quendal::tr("KI-Guthaben: {0} {1} übrig.")
                     .replace(QStringLiteral("{0}"), german.toString(remaining.toDouble(), 'f', 2))
                     .replace(QStringLiteral("{1}"), unit.isEmpty() ? QStringLiteral("€") : unit);
    }
    if (provisional)
        lines << quendal::tr("Die Beträge sind vorläufige Schätzwerte, bis der echte Verbrauch gemessen ist.");
    if (!admin_)
        lines << only_admins();
    status_->setText(lines.join(QLatin1Char('\n')));
    choice_->setEnabled(admin_);
    save_->setEnabled(admin_);
}

void AiSettingsWidget::save()
{
    // Repeats the checks behind the disabled button, so a direct call cannot save without admin
    // rights or start a second request.
    if (!admin_ || saving_)
        return;
    // Off the GUI thread; the button stays off until the answer.
    saving_ = true;
    save_->setEnabled(false);
    // Read here, because the worker function must not touch widgets; it gets only the number.
    const int years = choice_->currentData().toInt();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [years] { return batchai::save_ai_settings(years); },
        [this](servcon::ApiReply reply) {
            saving_ = false;
            if (reply.is_error()) {
                // After an error the choice stays as picked and the button comes back for another
                // try.
                save_->setEnabled(admin_);
                settings_host::show_message(this, quendal::tr("KI-Verschlagwortung"), reply.error(),
                                            QStringLiteral("warning"));
                return;
            }
            settings_host::show_message(this, quendal::tr("KI-Verschlagwortung"),
                                        quendal::tr("Gespeichert. Gilt für die ganze Praxis."), QStringLiteral("information"));
            // Brings in fresh counts and the new cutoff. It also unlocks the button, which this
            // path does not do itself: apply() enables it once the settings have arrived.
            load();
        });
}

} // namespace quendal
