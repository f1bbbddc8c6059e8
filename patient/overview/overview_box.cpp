/*
 * Shows what the server gathered from a patient's documents as two cards, diagnoses and
 * medication, on a common base. set_patient() resets a card and either loads or offers a button.
 * load() fetches on a worker; show_answer() stores the answer, lets the subclass set status,
 * action and footer, then has render() rebuild the sections. Tokens from requests_ keep late
 * answers off the card. The subclasses supply fetch, texts and entry markup, plus the tagging poll
 * or the barcode import. Their constructors call build() first, because the other methods use the
 * widgets it makes.
 */
#include "patient/overview/overview_box.h"

#include "core/fileutil.h"
#include "core/messages.h"
#include "core/ui/clickable_frame.h"
#include "core/ui/dialogs.h"
#include "core/ui/wrapping_button.h"
#include "core/i18n/i18n.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_api.h"
#include "patient/overview/overview_widgets.h"
#include "patient/window/patient_files.h"

#include <QCursor>
#include <QDate>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quendal {

namespace overview {

// Only the first ten characters count, so "2024-03-05T10:00" gives "05.03.2024". Anything that is
// no full date, "2024-03" included, gives an empty text, which callers use to leave the date out.
QString day_text(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(10), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

// Takes the first seven characters and adds a day to get a date that can be checked: "2024-03" and
// "2024-03-05" both become "2024-03-01" and give "03/2024". A bare year does not parse and gives
// an empty text.
QString month_text(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(7) + QStringLiteral("-01"), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("MM/yyyy")) : QString();
}

} // namespace overview

namespace {

// For server texts that go into rich text labels and tooltips; without it a "<" in a document's
// wording would be read as markup.
QString esc(const QString& s)
{
    return s.toHtmlEscaped();
}

// Trimmed, so a value of blanks counts as empty in the isEmpty() tests throughout.
QString text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

// An empty function is replaced here once, so open_source() can call opener_ without a check.
OverviewBox::Opener default_opener(OverviewBox::Opener opener)
{
    if (opener)
        return opener;
    return [](const QString& file) { return open_patfile(file); };
}

} // namespace

// ---- the family

OverviewBox::OverviewBox(Opener opener, bool dark, bool autoload, QWidget* parent)
    : QWidget(parent), opener_(default_opener(std::move(opener))), dark_(dark), autoload_(autoload)
{
}

QLabel* OverviewBox::status_label() const
{
    return status_;
}

QLabel* OverviewBox::footer_label() const
{
    return footer_;
}

QString OverviewBox::border_colour(bool dark)
{
    return dark ? QStringLiteral("#444") : QStringLiteral("#ccc");
}

QString OverviewBox::text_colour() const
{
    return dark_ ? QStringLiteral("#e0e0e0") : QStringLiteral("#1a1a1a");
}

void OverviewBox::build(const QString& title, const QList<Section>& sections, int max_visible)
{
    // Keeps the section list and the limit for render(), which reads them at each rebuild. Status,
    // action and footer start hidden; their setters show them as soon as they get a text.
    sections_ = sections;
    max_visible_ = max_visible;
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);

    auto* row = new QHBoxLayout();
    // The title wraps rather than being clipped beside the tool buttons in a
    // narrow card ("MEDIKATION (aus Unterlagen)" at 250 px).
    auto* title_label = new WrapLabel(QString(), this);
    title_label->setObjectName(QStringLiteral("overviewTitle"));
    title_label->setTextFormat(Qt::PlainText);
    title_label->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 600; letter-spacing: 1px; color: %1;")
                                   .arg(muted()));
    // The title's own width hint is ignored, so a long title takes what the fixed tool area leaves
    // and does not force the card wider.
    title_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title_label->setText(title);
    row->addWidget(title_label, 1);
    tools_ = new QWidget(this);
    tools_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* t = new QHBoxLayout(tools_);
    t->setContentsMargins(0, 0, 0, 0);
    t->setSpacing(2);
    row->addWidget(tools_);
    v->addLayout(row);

    status_ = new WrapLabel(QString(), this);
    status_->setObjectName(QStringLiteral("overviewStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(muted()));
    status_->hide();
    v->addWidget(status_);

    // Wraps where the card is narrow: "300 Dokumente jetzt verschlagworten".
    action_ = new WrappingButton(this);
    action_->setObjectName(QStringLiteral("overviewAction"));
    action_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #6366f1; border: none; "
                                          "border-radius: 4px; padding: 4px 8px; }"
                                          "QPushButton:disabled { background: #aaa; }"));
    action_->hide();
    // A lambda that calls action_clicked() by name, so a click reaches the subclass's version: the
    // same button shows, tags or reads on, depending on the card.
    connect(action_, &QPushButton::clicked, this, [this] { action_clicked(); });
    v->addWidget(action_);

    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("overviewBody"));
    body_layout_ = new QVBoxLayout(body_);
    body_layout_->setContentsMargins(0, 0, 0, 0);
    body_layout_->setSpacing(3);
    v->addWidget(body_);

    footer_ = new WrapLabel(QString(), this);
    footer_->setObjectName(QStringLiteral("overviewFooter"));
    footer_->setTextFormat(Qt::PlainText);
    footer_->setStyleSheet(QStringLiteral("font-size: 9px; color: %1;").arg(muted()));
    footer_->hide();
    v->addWidget(footer_);
}

QToolButton* OverviewBox::add_tool_button(const QString& text, const QString& tooltip)
{
    // Goes into the layout of tools_, so build() has to come first; buttons stand in the order
    // they are added.
    auto* b = new QToolButton(tools_);
    b->setText(text);
    b->setToolTip(tooltip);
    // The first line of the tooltip serves as the name for screen readers, since a glyph such as
    // "↻" says nothing there.
    b->setAccessibleName(tooltip.section(QLatin1Char('\n'), 0, 0));
    b->setAutoRaise(true);
    // Readable on the card's colour even where the desktop palette differs.
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(text_colour()));
    tools_->layout()->addWidget(b);
    // This text alone decides which button load() turns off while it fetches. A card without it
    // leaves refresh_ null, hence the null checks.
    if (text == QStringLiteral("↻"))
        refresh_ = b;
    return b;
}

void OverviewBox::set_status(const QString& text)
{
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
}

void OverviewBox::set_action(const QString& text)
{
    // Enabled again each time, because start_tagging() turns the button off and the next text must
    // find it usable.
    action_->setText(text);
    action_->setEnabled(true);
    action_->setVisible(!text.isEmpty());
}

void OverviewBox::set_footer(const QString& text)
{
    footer_->setText(text);
    footer_->setVisible(!text.isEmpty());
}

void OverviewBox::set_patient(const QString& patnum)
{
    set_patient(patnum, autoload_);
}

void OverviewBox::set_patient(const QString& patnum, bool autoload)
{
    // The text has to be a whole number apart from blanks around it: " 123 " gives 123, "12a" and
    // an empty text give no patient, and the card then stays empty.
    bool ok = false;
    const qint64 n = patnum.trimmed().toLongLong(&ok);
    const std::optional<qint64> number = ok ? std::optional<qint64>(n) : std::nullopt;
    // The same patient with an overview on show keeps it, along with status and unfolded lists.
    // After a failed load, or while one is still out, held_ is false and the card starts over.
    if (number && number == patnum_ && held_)
        return;
    // The new number and the invalidated token come before the redraw, so an answer still out for
    // the former patient can no longer land. expanded_ is cleared because the long lists belong to
    // that patient; open_ is kept, so a section folded open stays open for the next one.
    patnum_ = number;
    held_ = false;
    overview_ = {};
    expanded_.clear();
    requests_.invalidate();
    // Lets the subclass end its own work for the former patient before the card is drawn empty;
    // ProblemListBox stops its poll here.
    patient_changed();
    render();
    action_->hide();
    pending_show_ = false;
    footer_->hide();
    set_status({});
    // The former patient's load may have left the button off.
    if (refresh_)
        refresh_->setEnabled(true);
    if (!patnum_)
        return;
    if (autoload) {
        load(false);
    } else {
        // Nothing is fetched until the user clicks; pending_show_ tells action_clicked() that the
        // button means "show" at the moment.
        pending_show_ = true;
        set_action(show_text());
    }
}

void OverviewBox::action_clicked()
{
    if (pending_show_) {
        pending_show_ = false;
        load(false);
    }
}

void OverviewBox::load(bool refresh)
{
    if (!patnum_)
        return;
    // Taking a new token makes the answers of earlier loads stale, so after two quick loads only
    // the second one is shown, whichever returns first.
    const quint64 token = requests_.next();
    pending_show_ = false;
    set_status(loading_text());
    action_->hide();
    if (refresh_)
        refresh_->setEnabled(false);
    // Number and fetch function are copied here, so the worker reads neither patnum_ nor the card
    // while the user may switch to another patient.
    const qint64 number = *patnum_;
    const Fetch fetch = fetcher();
    WorkerKeeper::instance().run<QJsonValue>(
        this, [fetch, number, refresh] { return fetch(number, refresh); },
        [this, token](QJsonValue answer) {
            if (refresh_)
                refresh_->setEnabled(true);
            // A stale answer is dropped without a word: the newer load, or the reset card, has
            // already set its own status.
            if (requests_.is_current(token))
                show_answer(answer);
        });
}

void OverviewBox::show_answer(const QJsonValue& answer)
{
    const QJsonObject o = answer.toObject();
    // Failure is an answer that is no object or one with an "error" key, even if its text is
    // empty. The former overview is cleared as well, so old entries never stand under a new error,
    // and held_ turns false so that choosing the same patient again loads anew.
    if (!answer.isObject() || o.contains(QStringLiteral("error"))) {
        held_ = false;
        overview_ = {};
        render();
        const QString error = json_text(o.value(QStringLiteral("error"))).trimmed();
        set_status(error.isEmpty() ? not_available_text() : error);
        return;
    }
    held_ = true;
    overview_ = o;
    // Hidden before show_notes(), which may bring the button back with a new text. In the other
    // order that button would vanish again.
    action_->hide();
    show_notes(o);
    render();
    // Sent for a good answer only, after the entries are in place.
    Q_EMIT shown();
}

void OverviewBox::show_current(const QJsonValue& answer)
{
    // Newer than any load still out: its answer must not replace this one.
    requests_.invalidate();
    if (refresh_)
        refresh_->setEnabled(true);
    // Takes the same road as a fetched answer, so status, action and footer follow the new
    // overview too.
    show_answer(answer);
}

void OverviewBox::render()
{
    // Rebuilds the body from nothing on each call: after an answer, a patient change, or a click
    // on a header or a "more" link. What stays folded or unfolded across rebuilds lives in open_
    // and expanded_, not in the widgets.
    while (QLayoutItem* item = body_layout_->takeAt(0)) {
        // Later: the clicked header or link may be among them.
        if (QWidget* w = item->widget()) {
            w->hide();
            // Taken out of body_ at once, although the deletion waits for the event loop, so a
            // search by object name finds only the new widgets.
            w->setParent(nullptr);
            w->deleteLater();
        }
        if (QLayout* l = item->layout())
            delete l;
        delete item;
    }
    if (!held_)
        return;
    bool first = true;
    for (const Section& s : sections_) {
        const QJsonArray entries = overview_.value(s.key).toArray();
        const bool is_first = first;
        first = false;
        // The first section stays even when empty and then says "keine", so a card without entries
        // still shows that it was loaded. Later empty sections are left out, headers included.
        if (entries.isEmpty() && !is_first)
            continue;
        const QString colour = dark_ ? s.dark : s.light;
        const QString header = s.label + QStringLiteral(" (%1)").arg(entries.size());
        const QString header_style = QStringLiteral("font-size: 11px; font-weight: 600; color: %1;").arg(colour);
        // Collapsible sections start closed, since their key enters open_ only by a click. A
        // closed one still shows its count in the header.
        const bool open = !s.collapsible || open_.contains(s.key);
        if (s.collapsible) {
            auto* b = new QPushButton((open ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + header, body_);
            b->setObjectName(QStringLiteral("section_") + s.key);
            b->setFlat(true);
            b->setCursor(Qt::PointingHandCursor);
            b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; %1 }").arg(header_style));
            const QString key = s.key;
            connect(b, &QPushButton::clicked, this, [this, key] {
                // remove() returns false when the key was not there, so one statement pair
                // toggles: open becomes closed, closed is inserted as open.
                if (!open_.remove(key))
                    open_.insert(key);
                render();
            });
            body_layout_->addWidget(b);
        } else {
            auto* l = new QLabel(header, body_);
            l->setObjectName(QStringLiteral("section_") + s.key);
            l->setTextFormat(Qt::PlainText);
            l->setStyleSheet(header_style);
            body_layout_->addWidget(l);
        }
        if (!open)
            continue;
        if (entries.isEmpty()) {
            auto* none = new QLabel(quendal::tr("keine"), body_);
            none->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(muted()));
            body_layout_->addWidget(none);
            continue;
        }
        const bool expanded = expanded_.contains(s.key);
        // With a limit of 6 and 9 entries, 6 are drawn and the link says "+ 3 weitere"; once
        // expanded all 9 are drawn and it says "weniger". With exactly 6 there is no link.
        const int shown = expanded ? entries.size() : std::min<int>(entries.size(), max_visible_);
        for (int i = 0; i < shown; ++i) {
            const QJsonObject entry = entries.at(i).toObject();
            // The entry is copied into the click handler, so the menu shows the sources of the
            // entry that was drawn, whatever overview_ holds by then.
            auto* frame = new ClickableFrame([this, entry] { sources_menu(entry)->popup(QCursor::pos()); }, body_);
            frame->setObjectName(QStringLiteral("overviewEntry"));
            frame->setCursor(Qt::PointingHandCursor);
            frame->setStyleSheet(
                QStringLiteral("#overviewEntry { border: none; border-left: 3px solid %1; }").arg(colour));
            auto* fl = new QVBoxLayout(frame);
            fl->setContentsMargins(6, 1, 2, 1);
            auto* label = new WrapLabel(QString(), frame);
            // Rich text, so entry_html() has to escape whatever comes from the server.
            label->setTextFormat(Qt::RichText);
            label->setText(entry_html(s.key, entry));
            label->setToolTip(entry_tooltip(s.key, entry));
            label->setStyleSheet(QStringLiteral("color: %1;").arg(text_colour()));
            // The label covers the frame; letting the mouse pass through it makes a click on the
            // text reach the frame and open the menu.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            fl->addWidget(label);
            frame->setToolTip(label->toolTip());
            body_layout_->addWidget(frame);
        }
        if (entries.size() > max_visible_) {
            const QString text = expanded ? quendal::tr("weniger")
                                          : quendal::tr("+ {0} weitere").replace(QStringLiteral("{0}"),
                                                                                  QString::number(entries.size() - max_visible_));
            auto* more = new QPushButton(text, body_);
            more->setObjectName(QStringLiteral("more_") + s.key);
            more->setFlat(true);
            more->setCursor(Qt::PointingHandCursor);
            more->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; color: #6366f1; "
                                               "font-size: 11px; }"));
            const QString key = s.key;
            connect(more, &QPushButton::clicked, this, [this, key] {
                if (!expanded_.remove(key))
                    expanded_.insert(key);
                render();
            });
            body_layout_->addWidget(more);
        }
    }
    // Called after a good answer only, because an empty card has returned above. Widgets added
    // here must sit in body_layout_, or the next rebuild would not clear them away.
    after_sections(body_layout_, overview_);
}

QMenu* OverviewBox::sources_menu(const QJsonObject& entry)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("sourcesMenu"));
    // The menu is shown with popup(), which returns at once, so nobody is left to delete it; it
    // deletes itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border-radius: 6px; font-size: 12px; }"
                                       "QMenu::item:selected { background: %2; }")
                            .arg(dark_ ? QStringLiteral("#2d2d2d") : QStringLiteral("white"),
                                 dark_ ? QStringLiteral("#3a3a5a") : QStringLiteral("#e8e8fb")));
    // Disabled, so it reads as a heading and cannot be chosen.
    menu->addAction(quendal::tr("Quelle öffnen:"))->setEnabled(false);
    menu->addSeparator();
    const QJsonArray sources = entry.value(QStringLiteral("sources")).toArray();
    for (const QJsonValue& v : sources) {
        const QJsonObject src = v.toObject();
        const QString file = text_of(src, "file");
        const QString label = text_of(src, "label");
        QString text = overview::day_text(text_of(src, "date"));
        if (!text.isEmpty())
            text += QStringLiteral("  ");
        // Gives for instance "05.03.2024  Arztbrief"; the file name stands in when there is no
        // label, and the date is left out when it does not parse.
        text += label.isEmpty() ? file : label;
        // A single "&" in a menu text marks a shortcut key and disappears; doubled, it is shown.
        QAction* a = menu->addAction(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
        a->setEnabled(source_enabled(src));
        connect(a, &QAction::triggered, this, [this, file] { open_source(file); });
    }
    if (sources.isEmpty())
        menu->addAction(quendal::tr("Keine Quelle"))->setEnabled(false);
    add_menu_extras(menu, entry);
    return menu;
}

void OverviewBox::open_source(const QString& file)
{
    QString error;
    try {
        // The opener returns an empty text on success and otherwise the reason. A std::exception
        // is turned into such a reason too, so either way the user reads it in the status line.
        error = opener_(file);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty())
        set_status(quendal::tr("Dokument konnte nicht geöffnet werden: {0}").replace(QStringLiteral("{0}"), error));
}

// ---- diagnoses

ProblemListBox::ProblemListBox(Opener opener, bool dark, bool autoload, QWidget* parent)
    : OverviewBox(std::move(opener), dark, autoload, parent)
{
    // The keys are both the names of the arrays in the server's answer and part of the widgets'
    // object names. The flag after the title makes a section collapsible; then follow its colours
    // for the light and the dark look.
    build(quendal::tr("DIAGNOSEN (KI)"),
          {{QStringLiteral("chronic"), quendal::tr("Chronisch"), false, QStringLiteral("#b26b00"), QStringLiteral("#c98a20")},
           {QStringLiteral("acute"), quendal::tr("Akut"), false, QStringLiteral("#c9302c"), QStringLiteral("#d9534f")},
           {QStringLiteral("past"), quendal::tr("Früher"), true, QStringLiteral("#999"), QStringLiteral("#888")}},
          MAX_VISIBLE);
    add_tool_button(QStringLiteral("↻"),
                    quendal::tr("Komplett neu von der KI einordnen lassen.\nNeue Dokumente werden auch ohne diesen "
                                "Knopf automatisch ergänzt."));
    connect(refresh_button(), &QToolButton::clicked, this, [this] { load(true); });
    poll_timer_ = new QTimer(this);
    // Progress is asked every 3 seconds. The timer is only set up here; start_tagging() starts it.
    poll_timer_->setInterval(3000);
    connect(poll_timer_, &QTimer::timeout, this, &ProblemListBox::poll);
}

ProblemListBox::~ProblemListBox()
{
    polls_.invalidate();
}

bool ProblemListBox::polling() const
{
    return poll_timer_->isActive();
}

QString ProblemListBox::show_text() const
{
    return QStringLiteral("Diagnosen-Überblick anzeigen");
}

QString ProblemListBox::loading_text() const
{
    return quendal::tr("Fasse die Diagnosen aus den Dokumenten zusammen …");
}

QString ProblemListBox::not_available_text() const
{
    return QStringLiteral("Überblick nicht verfügbar");
}

OverviewBox::Fetch ProblemListBox::fetcher() const
{
    // Captures nothing, so it can run on the worker without touching the card. The overview and
    // {"error": text} come back in the same value, and show_answer() tells them apart.
    return [](qint64 patnum, bool refresh) { return servcon::patient_problems(patnum, refresh); };
}

void ProblemListBox::show_notes(const QJsonObject& o)
{
    int total = 0;
    for (const char* key : {"chronic", "acute", "past"})
        total += o.value(QLatin1String(key)).toArray().size();
    QStringList notes;
    if (total == 0)
        notes << QStringLiteral("Keine Diagnosen in den Dokumenten gefunden.");
    const int unanalyzed = o.value(QStringLiteral("documents_unanalyzed")).toInt();
    // Reset for each answer, so the button does not keep its tagging meaning once the documents
    // are all tagged.
    tagging_action_ = false;
    // With 12 of 40 documents untagged the status says "12 von 40 …" and the button offers to tag
    // 12. The flag has to go along with the button's text, because action_clicked() goes by the
    // flag alone.
    if (unanalyzed > 0) {
        notes << QStringLiteral("%1 von %2 Dokumenten sind noch nicht verschlagwortet und fehlen im Überblick.")
                     .arg(unanalyzed)
                     .arg(o.value(QStringLiteral("documents_total")).toInt());
        set_action(quendal::tr("{0} Dokumente jetzt verschlagworten").replace(QStringLiteral("{0}"), QString::number(unanalyzed)));
        tagging_action_ = true;
    }
    // A missing `ai_used` says nothing about the AI server; only an explicit false brings the
    // note, and only when there are entries it applies to.
    if (total > 0 && o.contains(QStringLiteral("ai_used")) && !o.value(QStringLiteral("ai_used")).toBool())
        notes << QStringLiteral("KI-Server nicht erreichbar: Einordnung nur nach festen Regeln.");
    set_status(notes.join(QLatin1Char(' ')));
    // The footer is about the entries, so it disappears when there are none.
    set_footer(total > 0 ? quendal::tr("KI-Zusammenfassung, keine Diagnose – bitte prüfen.") : QString());
}

// Builds two lines: the name with its codes, then time span and document count in small print.
// Each server text passes through esc() on its way into the markup.
QString ProblemListBox::entry_html(const QString& section, const QJsonObject& e) const
{
    QStringList codes;
    for (const QJsonValue& c : e.value(QStringLiteral("codes")).toArray())
        if (const QString code = text_of(c.toObject(), "code"); !code.isEmpty())
            codes << code;
    QString html = QStringLiteral("<span style=\"font-size: 12px;\">%1</span>").arg(esc(text_of(e, "name")));
    if (!codes.isEmpty())
        html += QStringLiteral(" <span style=\"font-size: 10px; color: %1;\">%2</span>")
                    .arg(muted(), esc(codes.join(QStringLiteral(", "))));
    const QString first = overview::month_text(text_of(e, "first"));
    const QString last = overview::month_text(text_of(e, "last"));
    QString time;
    // A chronic entry from 2019-04 to 2024-02 reads "seit 04/2019 · zuletzt 02/2024". The months
    // are compared as shown, so two dates in one month give only "seit". Other sections, and
    // chronic entries without a first date, show the last month, or the first if there is no last.
    if (section == QStringLiteral("chronic") && !first.isEmpty()) {
        time = QStringLiteral("seit ") + first;
        if (!last.isEmpty() && last != first)
            time += QStringLiteral(" · zuletzt ") + last;
    } else {
        time = last.isEmpty() ? first : last;
    }
    QStringList parts;
    if (!time.isEmpty())
        parts << time;
    // A missing or zero count is left out rather than shown as "0 Dok.".
    if (const int count = e.value(QStringLiteral("count")).toInt(); count > 0)
        parts << QStringLiteral("%1 Dok.").arg(count);
    if (!parts.isEmpty())
        html += QStringLiteral("<br><span style=\"font-size: 10px; color: %1;\">%2</span>")
                    .arg(muted(), esc(parts.join(QStringLiteral(" · "))));
    return html;
}

QString ProblemListBox::entry_tooltip(const QString&, const QJsonObject& e) const
{
    QStringList lines;
    for (const QJsonValue& c : e.value(QStringLiteral("codes")).toArray()) {
        const QJsonObject code = c.toObject();
        // Trimmed after joining, so a code without a title, or a title without a code, leaves no
        // stray blank.
        lines << esc((text_of(code, "code") + QLatin1Char(' ') + text_of(code, "title")).trimmed());
    }
    QStringList wording;
    for (const QJsonValue& w : e.value(QStringLiteral("wording")).toArray())
        if (const QString t = json_text(w).trimmed(); !t.isEmpty())
            wording << t;
    if (!wording.isEmpty())
        lines << esc(quendal::tr("In den Dokumenten: ") + wording.join(QStringLiteral("; ")));
    lines << esc(quendal::tr("Klick: Quellen anzeigen und Dokument öffnen"));
    // The <qt> tag makes Qt treat the tooltip as rich text, so the <br> breaks work and long lines
    // wrap; the lines were escaped before.
    return QStringLiteral("<qt>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</qt>");
}

void ProblemListBox::after_sections(QVBoxLayout* layout, const QJsonObject& o)
{
    const QJsonObject reported = o.value(QStringLiteral("patient_reported")).toObject();
    const QJsonArray conditions = reported.value(QStringLiteral("conditions")).toArray();
    const QJsonArray allergies = reported.value(QStringLiteral("allergies")).toArray();
    // What patients wrote in forms is kept apart from the sections taken from documents, and the
    // heading appears only when there is something under it.
    if (conditions.isEmpty() && allergies.isEmpty())
        return;
    auto* heading = new QLabel(quendal::tr("Laut Patient (Formular)"), body());
    heading->setObjectName(QStringLiteral("reportedHeading"));
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 600; color: %1;").arg(text_colour()));
    heading->setToolTip(quendal::tr("Angaben des Patienten im Formular (z.B. Anamnesebogen) – keine ärztliche "
                                    "Feststellung. Einzelheiten im Reiter „Formulare“."));
    layout->addWidget(heading);
    const auto add_line = [&](const QString& lead, const QJsonArray& items, const char* name) {
        if (items.isEmpty())
            return;
        QStringList texts;
        // At most twelve items go into the line, so a long form does not fill the card. Date and
        // source are those of the first item.
        for (int i = 0; i < std::min<int>(items.size(), 12); ++i)
            texts << text_of(items.at(i).toObject(), "text");
        const QJsonObject head = items.first().toObject();
        QString line = lead + texts.join(QStringLiteral(", "));
        if (const QString date = overview::day_text(text_of(head, "date")); !date.isEmpty())
            line += QStringLiteral("  (") + date + QLatin1Char(')');
        auto* label = new WrapLabel(QString(), body());
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        label->setText(line);
        label->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(text_colour()));
        label->setToolTip(esc(text_of(head.value(QStringLiteral("source")).toObject(), "label")));
        layout->addWidget(label);
    };
    add_line(quendal::tr("Vorerkrankungen: "), conditions, "reportedConditions");
    add_line(quendal::tr("Allergien: "), allergies, "reportedAllergies");
}

void ProblemListBox::patient_changed()
{
    // Called from set_patient(). Without the stop, the poll would go on and could write the former
    // patient's progress or reload the new one; without the reset, the show button would start a
    // tagging run.
    stop_poll();
    tagging_action_ = false;
}

void ProblemListBox::action_clicked()
{
    // One button, two meanings: tagging when show_notes() found untagged documents, otherwise the
    // base class's "show".
    if (tagging_action_)
        start_tagging();
    else
        OverviewBox::action_clicked();
}

void ProblemListBox::start_tagging()
{
    if (!patnum_)
        return;
    // Off until the run ends, so a second click cannot ask for another batch. poll() turns it on
    // again, as does a refusal just below, which also leaves its reason in the status line.
    action_button()->setEnabled(false);
    const QJsonObject answer = servcon::start_patient_tagging(*patnum_);
    if (answer.contains(QStringLiteral("error"))) {
        action_button()->setEnabled(true);
        set_status(json_text(answer.value(QStringLiteral("error"))));
        return;
    }
    set_status(quendal::tr("Verschlagworte {0} Dokumente …")
                   .replace(QStringLiteral("{0}"), QString::number(answer.value(QStringLiteral("file_count")).toInt())));
    // A fresh token for this run, so a progress reply left over from an earlier one is dropped.
    // The first request goes out when the timer first fires, after 3 seconds.
    polls_.next();
    poll_timer_->start();
}

void ProblemListBox::stop_poll()
{
    // All three belong together: the timer sends no more requests, the token voids one still out,
    // and poll_busy_ is cleared here because the voided reply returns before it would clear it. If
    // it stayed set, the next run would never ask.
    poll_timer_->stop();
    polls_.invalidate();
    poll_busy_ = false;
}

void ProblemListBox::poll()
{
    // A slow server must not pile up progress requests.
    if (poll_busy_ || !patnum_)
        return;
    poll_busy_ = true;
    const quint64 token = polls_.current();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return servcon::batch_progress(); },
        [this, token](servcon::ApiReply read) {
            // Leaves before touching poll_busy_: stop_poll() has already cleared it, and by now it
            // may belong to a newer run's request.
            if (!polls_.is_current(token))
                return;
            poll_busy_ = false;
            if (!poll_timer_->isActive())
                return;
            // An unread progress is no finished run: say why and ask again.
            if (!read.ok) {
                // The timer keeps running, so the next tick asks again; a short loss of the
                // connection does not end the watch.
                set_status(read.error());
                return;
            }
            const QJsonObject progress = read.object();
            // Running for another patient counts as finished here: the progress names one patient,
            // and if it is no longer ours, our run is not the one going on. The number may come as
            // a number or as text, since toVariant() converts both.
            const bool ours = progress.value(QStringLiteral("running")).toBool() && patnum_ &&
                              progress.value(QStringLiteral("patnum")).toVariant().toLongLong() == *patnum_;
            if (ours) {
                set_status(quendal::tr("Verschlagworte Dokumente … {0}/{1}")
                               .replace(QStringLiteral("{0}"),
                                        QString::number(progress.value(QStringLiteral("current")).toInt()))
                               .replace(QStringLiteral("{1}"),
                                        QString::number(progress.value(QStringLiteral("total")).toInt())));
                return;
            }
            // Stopped before the reload, so no further tick interferes. The reload asks with
            // refresh, to have the newly tagged documents put into the overview, and show_notes()
            // decides anew whether a tagging button is needed.
            stop_poll();
            action_button()->setEnabled(true);
            load(true);
        });
}

// ---- medication

QString MedicationBox::hint()
{
    return QStringLiteral("Aus den Unterlagen zusammengestellt, kein Medikationsplan. Bitte prüfen.");
}

MedicationBox::MedicationBox(Opener opener, bool dark, bool autoload, QWidget* parent)
    : OverviewBox(std::move(opener), dark, autoload, parent)
{
    // Only the current medication is open from the start; what is no longer mentioned or was
    // stopped can be folded out.
    build(quendal::tr("MEDIKATION (aus Unterlagen)"),
          {{QStringLiteral("current"), quendal::tr("Aktuell"), false, QStringLiteral("#2e7d4f"), QStringLiteral("#4caf7a")},
           {QStringLiteral("not_mentioned"), quendal::tr("Nicht mehr erwähnt"), true, QStringLiteral("#b26b00"),
            QStringLiteral("#c98a20")},
           {QStringLiteral("stopped"), quendal::tr("Abgesetzt"), true, QStringLiteral("#999"), QStringLiteral("#888")}},
          MAX_VISIBLE);
    QToolButton* bmp = add_tool_button(QStringLiteral("BMP"), quendal::tr("Bundeseinheitlichen Medikationsplan per "
                                                                          "Barcode-Scanner einlesen"));
    bmp->setObjectName(QStringLiteral("bmpButton"));
    // Added before "↻" and so stands to its left. Its text differs, so it is not taken for the
    // refresh button and stays usable during a load.
    connect(bmp, &QToolButton::clicked, this, &MedicationBox::scan_plan);
    add_tool_button(QStringLiteral("↻"), quendal::tr("Die jüngsten Dokumente neu von der KI lesen lassen.\nNeue "
                                                    "Dokumente werden auch ohne diesen Knopf ergänzt."));
    connect(refresh_button(), &QToolButton::clicked, this, [this] { load(true); });
    set_footer(hint() + QStringLiteral(" Keine Verordnung, keine Wechselwirkungs- oder Dosisprüfung."));
}

QString MedicationBox::show_text() const
{
    return QStringLiteral("Medikation aus Unterlagen anzeigen");
}

QString MedicationBox::loading_text() const
{
    return quendal::tr("Stelle die Medikation aus den Dokumenten zusammen …");
}

QString MedicationBox::not_available_text() const
{
    return quendal::tr("Übersicht nicht verfügbar");
}

OverviewBox::Fetch MedicationBox::fetcher() const
{
    return [](qint64 patnum, bool refresh) -> QJsonValue {
        // Turns an ApiReply into the form show_answer() understands: the overview itself, or an
        // object with "error".
        const servcon::ApiReply reply = servcon::patient_medications(patnum, refresh);
        // An error without text shows the box's not-available text.
        return reply.is_error() ? QJsonValue(QJsonObject{{QStringLiteral("error"), reply.error()}}) : reply.value;
    };
}

void MedicationBox::show_notes(const QJsonObject& o)
{
    QStringList notes;
    const QJsonObject basis = o.value(QStringLiteral("basis")).toObject();
    // `basis` names the document the list rests on, giving for example "Stand: Medikationsplan
    // (BMP) vom 05.03.2024". Other kinds use the label of their source, or "Dokument" when it has
    // none.
    if (!basis.isEmpty()) {
        QString kind = text_of(basis, "kind") == QStringLiteral("bmp")
                           ? QStringLiteral("Medikationsplan (BMP)")
                           : text_of(basis.value(QStringLiteral("source")).toObject(), "label");
        if (kind.isEmpty())
            kind = QStringLiteral("Dokument");
        // Both values are filled in with one arg() call, so a "%2" inside a document's label is
        // not taken for the place of the date.
        notes << QStringLiteral("Stand: %1 vom %2").arg(kind, overview::day_text(text_of(basis, "date")));
    }
    int total = 0;
    for (const char* key : {"current", "not_mentioned", "stopped"})
        total += o.value(QLatin1String(key)).toArray().size();
    if (total == 0)
        notes << QStringLiteral("Keine Medikamente in den Dokumenten gefunden.");
    // The button set here survives because show_answer() hid it before calling; a click reads on
    // through action_clicked().
    if (const int pending = o.value(QStringLiteral("documents_pending")).toInt(); pending > 0) {
        notes << QStringLiteral("%1 Dokumente noch nicht gelesen.").arg(pending);
        set_action(QStringLiteral("Weitere Dokumente lesen"));
    }
    // Used-up credit goes before the unreachable server: both can leave the AI unused, and only
    // the first tells the user what helps.
    if (o.value(QStringLiteral("budget_reserve")).toBool())
        notes << QStringLiteral("KI-Guthaben bis auf die Reserve (Diktat, Eingang) verbraucht: weitere Dokumente "
                                "werden erst nach Aufladen gelesen.");
    else if (o.contains(QStringLiteral("ai_used")) && !o.value(QStringLiteral("ai_used")).toBool())
        notes << QStringLiteral("KI-Server nicht erreichbar: nur bereits gelesene Dokumente und eingescannte Pläne.");
    QString status;
    if (!notes.isEmpty()) {
        // The first note gets a line of its own, the rest share the second: "Stand: …", then "5
        // Dokumente noch nicht gelesen. …". A single note has no line break.
        status = notes.takeFirst();
        if (!notes.isEmpty())
            status += QLatin1Char('\n') + notes.join(QLatin1Char(' '));
    }
    set_status(status);
    // A hint sent by the server replaces the built-in one.
    const QString h = text_of(o, "hint");
    set_footer(h.isEmpty() ? hint() : h);
}

// No look at pending_show_ is needed, since load() clears it itself.
void MedicationBox::action_clicked()
{
    // "Weitere Dokumente lesen" and the show text both load without refresh.
    load(false);
}

QString MedicationBox::entry_html(const QString& section, const QJsonObject& e) const
{
    // Only these four fields go into the headline. Dosage, reason and note are left out of `head`
    // because they follow in small print below.
    QJsonObject head;
    for (const char* key : {"name", "product", "strength", "form"})
        head.insert(QLatin1String(key), e.value(QLatin1String(key)));
    QString html = QStringLiteral("<span style=\"font-size: 12px;\">%1</span>").arg(esc(overview::med_text(head)));
    QStringList parts;
    QString ingredients;
    // In the card itself ingredients are named only when the AI supplied them, and are marked as
    // such; the tooltip lists them for each origin.
    if (text_of(e, "ingredient_source") == QStringLiteral("ki")) {
        QStringList list;
        for (const QJsonValue& v : e.value(QStringLiteral("ingredients")).toArray())
            list << json_text(v).trimmed();
        if (!list.isEmpty())
            ingredients = QStringLiteral("Wirkstoff laut KI: ") + list.join(QStringLiteral(", "));
    }
    const QString stopped_note = text_of(e, "stopped_note");
    // For a stopped drug its stop note replaces dosage, reason and note, so an old dosage does not
    // read as valid. Without such a note the usual three are shown.
    if (section == QStringLiteral("stopped") && !stopped_note.isEmpty()) {
        parts << stopped_note;
    } else {
        for (const char* key : {"dosage", "reason", "note"})
            if (const QString t = text_of(e, key); !t.isEmpty())
                parts << t;
    }
    if (!ingredients.isEmpty())
        parts << ingredients;
    // For drugs no longer mentioned the last month is the point of interest, as in "zuletzt
    // 03/2024"; it is left out when the date does not parse.
    if (section == QStringLiteral("not_mentioned"))
        if (const QString last = overview::month_text(text_of(e, "last")); !last.isEmpty())
            parts << QStringLiteral("zuletzt ") + last;
    if (!parts.isEmpty())
        html += QStringLiteral("<br><span style=\"font-size: 10px; color: %1;\">%2</span>")
                    .arg(muted(), esc(parts.join(QStringLiteral(" · "))));
    return html;
}

QString MedicationBox::entry_tooltip(const QString&, const QJsonObject& e) const
{
    QStringList lines;
    const QString first = overview::day_text(text_of(e, "first"));
    const QString last = overview::day_text(text_of(e, "last"));
    // Gives "Erwähnt 05.03.2023 bis 11.02.2024", or one date when both are the same day. Without a
    // first date the line is dropped, even if a last one is known.
    if (!first.isEmpty()) {
        QString line = QStringLiteral("Erwähnt ") + first;
        if (!last.isEmpty() && last != first)
            line += QStringLiteral(" bis ") + last;
        lines << line;
    }
    QStringList list;
    for (const QJsonValue& v : e.value(QStringLiteral("ingredients")).toArray())
        if (const QString t = json_text(v).trimmed(); !t.isEmpty())
            list << t;
    if (!list.isEmpty())
        lines << (text_of(e, "ingredient_source") == QStringLiteral("ki")
                      ? QStringLiteral("Wirkstoff laut KI (nicht im Dokument genannt, aus dem Wirkstoffverzeichnis "
                                       "bestätigt): ")
                      : QStringLiteral("Wirkstoff: ")) +
                     list.join(QStringLiteral(", "));
    // An unknown or missing origin is told as a document.
    const QString origin = text_of(e, "origin");
    lines << (origin == QStringLiteral("bmp")       ? quendal::tr("Quelle: eingescannter Medikationsplan")
              : origin == QStringLiteral("patient") ? quendal::tr("Quelle: Angabe des Patienten im Formular (Reiter „Formulare“)")
                                                    : quendal::tr("Quelle: Dokument"));
    lines << quendal::tr("Klick: Quellen anzeigen und Dokument öffnen");
    lines << hint();
    // Escaped in one go at the end, so the lines above are built as plain text; escaping one there
    // as well would show "&amp;" to the user.
    for (QString& l : lines)
        l = esc(l);
    return QStringLiteral("<qt>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</qt>");
}

bool MedicationBox::source_enabled(const QJsonObject& source) const
{
    // A plan read by scanner has no file behind it, so its menu item is shown but cannot be
    // clicked.
    return !text_of(source, "file").isEmpty();
}

void MedicationBox::add_menu_extras(QMenu* menu, const QJsonObject& entry)
{
    QList<QJsonObject> scans;
    for (const QJsonValue& v : entry.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject s = v.toObject();
        const QString kind = text_of(s, "kind");
        // The second half catches plan sources that come without a kind: no file, but an id.
        // plan_was_read() goes by the same rule.
        if (kind == QStringLiteral("bmp") ||
            (text_of(s, "file").isEmpty() && s.contains(QStringLiteral("id")) && kind.isEmpty()))
            scans << s;
    }
    if (scans.isEmpty())
        return;
    menu->addSeparator();
    for (const QJsonObject& s : scans) {
        // With one scan the plain text is enough; with several each item names its date, so the
        // user can tell them apart.
        const QString text = scans.size() == 1
                                 ? quendal::tr("Diesen Medikationsplan entfernen")
                                 : quendal::tr("Medikationsplan vom {0} entfernen")
                                       .replace(QStringLiteral("{0}"), overview::day_text(text_of(s, "date")));
        // Each item keeps its own copy of the source, because the list is gone by the time the
        // menu is used.
        connect(menu->addAction(text), &QAction::triggered, this, [this, s] { remove_scan(s); });
    }
}

void MedicationBox::scan_plan()
{
    if (!patnum_)
        return;
    BmpScanDialog dialog(*patnum_, this);
    // A send without answer: the overview read again shows whether it arrived.
    connect(&dialog, &BmpScanDialog::arrival_unclear, this, [this] { load(false); });
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    // The import's answer usually brings the new overview along, which saves a second fetch;
    // without it the card loads as normal.
    const QJsonValue medications = dialog.result_data().value(QStringLiteral("medications"));
    if (medications.isObject())
        show_current(medications);
    else
        load(false);
}

void MedicationBox::remove_scan(const QJsonObject& source)
{
    // `scan_id` goes before `id`, as in plan_was_read(), so the number removed is the one the
    // import was checked against. A source with no readable number ends the call before the
    // question is asked.
    const QJsonValue id = source.contains(QStringLiteral("scan_id")) ? source.value(QStringLiteral("scan_id"))
                                                                      : source.value(QStringLiteral("id"));
    bool ok = false;
    const qint64 scan = id.toVariant().toLongLong(&ok);
    if (!patnum_ || !ok)
        return;
    const QString question =
        quendal::tr("Den eingelesenen Medikationsplan vom {0} aus der Übersicht entfernen?")
            .replace(QStringLiteral("{0}"), overview::day_text(text_of(source, "date"))) +
        QStringLiteral("\n\n") +
        quendal::tr("Er wird als entfernt markiert (nicht gelöscht) und kann später erneut eingelesen werden.");
    if (!msg::ask(this, quendal::tr("Medikationsplan entfernen"), question))
        return;
    // Off the GUI thread, once per scan: a second choice sends nothing.
    if (removing_.contains(scan))
        return;
    // Marked before the request leaves and unmarked as soon as its reply is in, good or bad, so a
    // failed removal can be tried again.
    removing_.insert(scan);
    const qint64 patient = *patnum_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patient, scan] { return servcon::remove_bmp(patient, scan); },
        [this, patient, scan](servcon::ApiReply reply) {
            // Before the patient check, so the scan does not stay blocked when the user has moved
            // on to another patient.
            removing_.remove(scan);
            // patnum_ is an optional, and an empty one differs from any number, so a reply is also
            // dropped when no patient is selected by then.
            if (patnum_ != patient) // another patient is shown meanwhile
                return;
            if (reply.is_error()) {
                const QString error = reply.error();
                set_status(error.isEmpty() ? quendal::tr("Entfernen nicht möglich") : error);
                return;
            }
            // With an overview in the reply the card is redrawn directly, and show_current() voids
            // older loads that might still list the removed plan. Otherwise the card fetches it.
            const QJsonValue overview = reply.object().value(QStringLiteral("overview"));
            if (overview.isObject())
                show_current(overview);
            else
                load(false);
        });
}

} // namespace quendal
