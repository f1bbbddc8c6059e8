/*
 * Shows the stored forms as a searchable list of cards and starts the actions on them: new, edit,
 * publish, delete. The constructor, a timer, a saved editor and a deletion ask for a refresh; a
 * worker then reads either the server or the local folder into a listing, and the GUI thread turns
 * it into cards, grouped by category when they come from the server. Rebuilding replaces the card
 * widgets, so the actions work on copies of the record taken when the card was made. The tab at
 * the end only hosts this list and hides instead of closing.
 */
#include "forms/list/form_builder.h"

#include "core/edit/open_editors.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/session/connection_monitor.h"
#include "core/ui/failure_label.h"
#include "forms/api/forms_api.h"
#include "forms/editor/form_editor.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/look/branding.h"
#include "forms/online/publish_form_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace quendal::forms {
namespace {

constexpr const char* kRole = "role";

QString forms_folder()
{
    return QDir::homePath() + QStringLiteral("/.quendal/forms");
}

} // namespace

// Runs on the worker and touches no widget; the result is handed over by value. One listing holds
// one source only, server or folder, never a mixture.
FormListing read_form_listing(bool server)
{
    FormListing out;
    out.server = server;
    if (server) {
        out.categories = get_form_categories();
        const servcon::ApiReply forms = get_forms();
        // The error text keeps a failed read apart from a practice without forms: an empty array
        // with an empty error is a valid, empty list.
        if (forms.ok)
            out.forms = forms.value.toArray();
        else
            out.error = forms.error();
        return out;
    }
    QDir dir(forms_folder());
    // A folder not there yet counts as no forms, not as a failure.
    if (!dir.exists())
        return out;
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        // This file shares the folder with the forms but is not one, so it must not become a card.
        if (name == QLatin1String("global_branding.json"))
            continue;
        const auto value = read_json_file(dir.filePath(name));
        // A file that can't be read or doesn't hold a JSON object is left out, and the others
        // still load. The path goes along because editing and deleting a local form need it.
        if (value && value->isObject())
            out.local.append({dir.filePath(name), value->toObject()});
    }
    return out;
}

// Makes one group per category id found among the forms, so a category without forms gets none.
// Groups are sorted first, then the forms inside each.
QList<FormGroup> group_forms(const QJsonArray& forms, const QJsonArray& categories)
{
    QHash<QString, QJsonObject> by_id;
    for (const QJsonValue& c : categories)
        by_id.insert(json_text(c.toObject().value(QLatin1String("id"))), c.toObject());
    QList<FormGroup> groups;
    // Holds positions in groups, not pointers, because append can move the elements. The position
    // is taken before the append: with two groups present the new one gets 2.
    QHash<QString, qsizetype> index; // "" stands for no category
    for (const QJsonValue& v : forms) {
        const QJsonObject f = v.toObject();
        const QJsonValue cid = f.value(QLatin1String("category_id"));
        const QString key = json_text(cid);
        auto it = index.find(key);
        if (it == index.end()) {
            FormGroup g;
            // A missing category_id reads as undefined, for which isNull() is false. Storing a
            // real null here lets the sort below recognise the group without a category.
            g.category_id = key.isEmpty() ? QJsonValue(QJsonValue::Null) : cid;
            g.category = by_id.value(key);
            it = index.insert(key, groups.size());
            groups.append(g);
        }
        groups[*it].forms.append(f);
    }
    // A category without a numeric sort_order counts as 999. With orders 2, none and 1 the groups
    // come out as 1, 2, none.
    auto sort_order = [](const FormGroup& g) {
        const QJsonValue s = g.category.value(QLatin1String("sort_order"));
        return s.isDouble() ? s.toDouble() : 999.0;
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const FormGroup& a, const FormGroup& b) {
        const bool a_none = a.category_id.isNull(), b_none = b.category_id.isNull();
        // The group without a category goes last whatever the numbers say: when only b lacks one,
        // a comes first. Both sides being equal falls through to the order and then the name.
        if (a_none != b_none)
            return b_none;
        if (sort_order(a) != sort_order(b))
            return sort_order(a) < sort_order(b);
        return json_text(a.category, "name") < json_text(b.category, "name");
    });
    for (FormGroup& g : groups) {
        // QJsonArray iterators hand out proxy references, so the sorting is done on a plain list
        // and the array is filled again from it.
        QList<QJsonValue> list(g.forms.begin(), g.forms.end());
        // Important forms first, then by title regardless of case; equal ones keep the order they
        // were read in. "Zeugnis" marked important comes before "anamnese" and "Befund".
        std::stable_sort(list.begin(), list.end(), [](const QJsonValue& a, const QJsonValue& b) {
            const bool ia = a.toObject().value(QLatin1String("is_important")).toBool();
            const bool ib = b.toObject().value(QLatin1String("is_important")).toBool();
            if (ia != ib)
                return ia;
            return QString::compare(json_text(a.toObject(), "title"), json_text(b.toObject(), "title"),
                                    Qt::CaseInsensitive) < 0;
        });
        g.forms = QJsonArray();
        for (const QJsonValue& f : list)
            g.forms.append(f);
    }
    return groups;
}

// ---- FormBuilder

FormBuilder::FormBuilder(QWidget* parent) : QWidget(parent), palette_(_editor_colors())
{
    setObjectName(QStringLiteral("editor_root"));
    setStyleSheet(_editor_stylesheet_for(palette_));
    auto* root = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(quendal::tr("Meine Formulare"));
    QFont f = title->font();
    f.setPointSize(18);
    f.setBold(true);
    title->setFont(f);
    head->addWidget(title, 1);
    auto* create = new QPushButton(quendal::tr("+ Neues Formular"));
    create->setObjectName(QStringLiteral("new_form"));
    create->setProperty(kRole, QStringLiteral("primary"));
    auto* look = new QToolButton;
    look->setText(QStringLiteral("⚙"));
    look->setToolTip(quendal::tr("Gestaltung der Online-Formulare (Logo, Farben)"));
    look->setAccessibleName(look->toolTip());
    look->setFixedSize(34, 34);
    look->setObjectName(QStringLiteral("praxis_look"));
    head->addWidget(create);
    head->addWidget(look);
    root->addLayout(head);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("form_search"));
    search_->setPlaceholderText(quendal::tr("🔍 Formulare durchsuchen..."));
    root->addWidget(search_);
    failure_ = failure_label(this);
    failure_->setObjectName(QStringLiteral("form_list_failure"));
    root->addWidget(failure_);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);
    column_->addStretch(1);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);

    connect(create, &QPushButton::clicked, this, [this] { create_new_form(); });
    connect(look, &QToolButton::clicked, this, [this] { edit_praxis_look(); });
    connect(search_, &QLineEdit::textChanged, this, [this] { apply_search(); });
    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("forms.list_refresh", 20000));
    connect(timer_, &QTimer::timeout, this, [this] { refresh_form_list(); });
    timer_->start();
    // Creates the folder with its parents; one that exists already is left as it is.
    QDir().mkpath(forms_folder());
    refresh_form_list();
}

void FormBuilder::edit_praxis_look()
{
    PraxisBrandingDialog dialog(this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    msg::info(this,
              quendal::tr("Die Gestaltung wurde gespeichert. Sie gilt sofort für alle Online-Formulare ohne eigenes "
                          "Logo bzw. eigene Farben – an allen Arbeitsplätzen."),
              quendal::tr("Gespeichert"));
}

// Lets one read run at a time. Calls made meanwhile only set pending_, so a deletion and two timer
// ticks during one read lead to a single further read, which sees what they changed.
void FormBuilder::refresh_form_list()
{
    if (running_) {
        pending_ = true; // read once more when this one is in
        return;
    }
    running_ = true;
    const quint64 job = token_.next();
    // Asked once before the worker starts and captured by value, so the job keeps to one source
    // even if the connection changes while it reads.
    const bool server = connection::is_connection_available();
    WorkerKeeper::instance().run<FormListing>(
        this, [server] { return read_form_listing(server); },
        [this, job](FormListing listing) {
            // Must be cleared before the follow-up call below, which would otherwise stop at the
            // guard above and read nothing.
            running_ = false;
            if (token_.is_current(job))
                build(listing);
            if (pending_) {
                // Reset before the call: left set, it would start another read after every
                // finished one.
                pending_ = false;
                refresh_form_list();
            }
        });
}

// The QPointers turn null when a card is destroyed, and those entries are skipped here.
QList<QWidget*> FormBuilder::cards() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& c : cards_)
        if (c)
            out.append(c);
    return out;
}

// Empties the column including its trailing stretch, so the caller has to add that again. Taking
// an item out passes its ownership here, but the item doesn't own its widget: both are disposed of
// separately. The widget is hidden at once and deleted later, as a signal from inside it may still
// be under way.
void FormBuilder::clear_list()
{
    while (column_->count() > 0) {
        QLayoutItem* item = column_->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The old cards can still exist until their deferred deletion, so the list is cleared by hand
    // to keep the search off them.
    cards_.clear();
}

void FormBuilder::build(const FormListing& listing)
{
    if (listing.server && !listing.error.isEmpty()) {
        // A failed read is no empty practice: the server's cards shown stay
        // (this workstation's files are not the practice's forms).
        if (!shown_server_) {
            clear_list();
            column_->addStretch(1);
            // From now on the list counts as the server's, so a second failure in a row leaves it
            // alone.
            shown_server_ = true;
        }
        failure_->setText(quendal::tr("Die Formulare konnten nicht geladen werden: {0}").replace("{0}", listing.error));
        failure_->show();
        // Sent after a failed read too, so listeners hear of each finished build.
        Q_EMIT list_rebuilt();
        return;
    }
    failure_->hide();
    clear_list();
    shown_server_ = listing.server;
    if (listing.server) {
        for (const FormGroup& g : group_forms(listing.forms, listing.categories.value_or(QJsonArray()))) {
            auto* section = new QWidget;
            auto* col = new QVBoxLayout(section);
            col->setContentsMargins(0, 6, 0, 0);
            col->setSpacing(4);
            // False also for a category_id that matches no category read. Such a group is titled
            // like the one without a category but stays a group of its own, sorted with 999.
            const bool known = !g.category.isEmpty();
            QString name = known ? json_text(g.category, "name") : quendal::tr("Unkategorisiert");
            if (known && name.isEmpty())
                name = quendal::tr("Unbenannt");
            QString color = known ? valid_color(g.category.value(QLatin1String("color"))) : palette_.value("text2");
            // The colour goes into the style sheet below, so an empty one is replaced by the
            // accent colour.
            if (color.isEmpty())
                color = palette_.value("accent");
            auto* header = new QPushButton(QStringLiteral("▼ ") + name);
            header->setObjectName(QStringLiteral("section_header"));
            header->setFlat(true);
            header->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; "
                                                 "font-weight: 600; color: %1; }")
                                      .arg(color));
            col->addWidget(header);
            auto* body = new QWidget;
            auto* body_col = new QVBoxLayout(body);
            body_col->setContentsMargins(8, 0, 0, 0);
            body_col->setSpacing(4);
            for (const QJsonValue& f : g.forms)
                body_col->addWidget(card(f.toObject(), true, QString()));
            col->addWidget(body);
            // The arrow is set after the toggle and shows the new state. A rebuild creates new
            // sections, which start open again.
            connect(header, &QPushButton::clicked, this, [header, body, name] {
                body->setVisible(!body->isVisible());
                header->setText((body->isVisible() ? QStringLiteral("▼ ") : QStringLiteral("▶ ")) + name);
            });
            column_->addWidget(section);
        }
    } else {
        for (const auto& [path, record] : listing.local)
            column_->addWidget(card(record, false, path));
    }
    column_->addStretch(1);
    // New cards start visible; without this a refresh would undo the search still typed in the
    // field.
    apply_search();
    Q_EMIT list_rebuilt();
}

QWidget* FormBuilder::card(const QJsonObject& record, bool server, const QString& path)
{
    auto* c = new QFrame;
    c->setObjectName(QStringLiteral("form_card"));
    c->setProperty(kRole, QStringLiteral("field_card"));
    c->setFixedHeight(50);
    // The search reads these properties. They hold the stored title, not the "Unbenannt" shown in
    // place of an empty one.
    c->setProperty("form_title", json_text(record, "title"));
    c->setProperty("form_description", json_text(record, "description"));
    auto* row = new QHBoxLayout(c);
    row->setContentsMargins(12, 4, 8, 4);
    QString title = json_text(record, "title");
    if (title.isEmpty())
        title = quendal::tr("Unbenannt");
    QString prefix;
    if (record.value(QLatin1String("is_important")).toBool())
        prefix += QStringLiteral("⭐ ");
    if (record.value(QLatin1String("must_be_completed")).toBool())
        prefix += QStringLiteral("✓ ");
    auto* l = new QLabel(prefix + title);
    l->setObjectName(QStringLiteral("card_title"));
    // Titles are typed by users; plain text shows characters such as < as they are instead of
    // reading them as markup.
    l->setTextFormat(Qt::PlainText);
    row->addWidget(l, 1);
    auto button = [&](const QString& text, const QString& tip) {
        auto* b = new QToolButton;
        b->setText(text);
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        b->setFixedSize(32, 32);
        row->addWidget(b);
        return b;
    };
    if (server) {
        QToolButton* publish = button(QStringLiteral("🌐"), quendal::tr("Online veröffentlichen"));
        publish->setObjectName(QStringLiteral("publish_form"));
        connect(publish, &QToolButton::clicked, this, [this, record] {
            PublishFormDialog dialog(this, record);
            dialogs::run_modal(&dialog);
        });
    }
    QToolButton* edit = button(QStringLiteral("✎"), quendal::tr("Bearbeiten"));
    edit->setObjectName(QStringLiteral("edit_form"));
    QToolButton* remove = button(QStringLiteral("🗑"), quendal::tr("Löschen"));
    remove->setObjectName(QStringLiteral("delete_form"));
    connect(edit, &QToolButton::clicked, this, [this, record, server, path] { open_editor(record, server, path); });
    connect(remove, &QToolButton::clicked, this, [this, record, server, path] {
        // Put off until the click has been handled: the deletion asks a question and then rebuilds
        // the list, which removes the card this button sits in. The captured copies don't depend
        // on the card.
        QTimer::singleShot(0, this, [this, record, server, path] { delete_form_card(record, server, path); });
    });
    cards_.append(c);
    return c;
}

// Only shows or hides cards, without reading again. Blanks around the text are ignored and an
// empty field shows all cards; section headers stay even when their cards are hidden.
void FormBuilder::apply_search()
{
    const QString needle = search_->text().trimmed();
    for (QWidget* c : cards()) {
        const bool match = needle.isEmpty() || c->property("form_title").toString().contains(needle, Qt::CaseInsensitive)
            || c->property("form_description").toString().contains(needle, Qt::CaseInsensitive);
        c->setVisible(match);
    }
}

// The one place where editors are created, so a save in any of them refreshes the list. server is
// true for a server form, false for a file and nullopt for a new form, which has neither id nor
// path.
FormEditorWindow* FormBuilder::make_editor(const QJsonObject& record, const QString& path, const QJsonValue& id,
                                           std::optional<bool> server)
{
    auto* editor = new FormEditorWindow(this, record, path, id, server);
    connect(editor, &FormEditorWindow::form_saved, this, &FormBuilder::refresh_form_list);
    editor->show();
    Q_EMIT editor_opened(editor);
    return editor;
}

void FormBuilder::create_new_form()
{
    make_editor(QJsonObject{{"title", QString()}, {"description", QString()}, {"fields", QJsonArray()}}, QString(),
                QJsonValue(), std::nullopt);
}

void FormBuilder::open_editor(const QJsonObject& record, bool server, const QString& path)
{
    // A form already open in an editor comes forward: a second editor's save
    // would drop the first one's changes.
    const QString key = server ? QStringLiteral("form:") + json_text(record.value(QLatin1String("id")))
                               : QStringLiteral("form-file:") + path;
    if (edit::bring_forward(key))
        return;
    try {
        FormEditorWindow* editor = server ? make_editor(record, QString(), record.value(QLatin1String("id")), true)
                                          : make_editor(record, path, QJsonValue(), false);
        // Registered only once the editor exists, so a failed opening leaves no entry behind and
        // the form can be tried again.
        edit::hold(key, editor);
    } catch (const std::exception& e) {
        msg::error(this, quendal::tr("Fehler beim Öffnen: {0}").replace("{0}", QString::fromUtf8(e.what())),
                   quendal::tr("Fehler"));
    }
}

// A refused or failed deletion returns before the refresh, so the card stays in the list.
void FormBuilder::delete_form_card(const QJsonObject& record, bool server, const QString& path)
{
    const QString title = json_text(record, "title");
    if (!msg::ask(this, quendal::tr("Formular löschen"),
                  quendal::tr("Möchten Sie '{0}' wirklich löschen?").replace("{0}", title)))
        return;
    if (server) {
        const servcon::ApiReply answer = delete_form(record.value(QLatin1String("id")));
        if (!confirmed(answer)) {
            msg::warning(this, with_reason(quendal::tr("Fehler beim Loeschen vom Server."), answer), quendal::tr("Fehler"));
            return;
        }
    } else if (QFile::exists(path) && !QFile::remove(path)) {
        msg::error(this, quendal::tr("Fehler beim Löschen: {0}").replace("{0}", path), quendal::tr("Fehler"));
        return;
    }
    // Started before the message, so the read on the worker needn't wait until the user has closed
    // it.
    refresh_form_list();
    msg::info(this, quendal::tr("Formular wurde gelöscht."), quendal::tr("Erfolg"));
}

// ---- FormularTab

FormularTab::FormularTab(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(quendal::tr("Formulare"));
    setMinimumSize(800, 600);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    builder_ = new FormBuilder(this);
    layout->addWidget(builder_);
}

void FormularTab::closeEvent(QCloseEvent* event)
{
    // Refusing the close and hiding keeps the list, the search text and the refresh timer for the
    // next time the tab is shown.
    event->ignore();
    hide();
}

} // namespace quendal::forms
