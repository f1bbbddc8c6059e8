/*
 * Builds two dialogs around a form's online link: one picks the patient the form is meant for, the
 * other shows the finished link with buttons to pass it on. In the patient dialog, typing runs a
 * server search that fills the visible list and a parallel array of records, and the chosen row is
 * looked up in that array. Its result is a patient number in chosen_, set just before the dialog
 * is accepted. The link dialog does no work of its own on the link and calls the actions it was
 * given.
 */
#include "forms/online/editor_link.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::forms {

namespace {

// Goes through QVariant so that a number such as 4711 becomes the text "4711";
// QJsonValue::toString would give an empty text for it. A missing key gives an empty text.
QString editor_link_text_of(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toVariant().toString();
}

} // namespace

EditorPatientDialog::EditorPatientDialog(QWidget* parent, const std::optional<QJsonObject>& current)
    : QDialog(parent)
{
    setWindowTitle(quendal::tr("Patient für Formular auswählen"));
    setMinimumSize(600, 500);
    auto* layout = new QVBoxLayout(this);
    // Widgets are created without a parent here; adding them to a layout installed on the dialog
    // or on a group box hands them to that widget, which deletes them.
    layout->addWidget(new QLabel(quendal::tr("Wählen Sie den Patienten aus, für den dieses Formular bestimmt ist:")));
    if (current) {
        auto* group = new QGroupBox(quendal::tr("Aktuell ausgewählter Patient"));
        auto* g = new QVBoxLayout(group);
        const QString prename = editor_link_text_of(*current, "prename");
        const QString surname = editor_link_text_of(*current, "name");
        // The surname decides: without it the name reads "Unbekannt", even if a first name is
        // present.
        const QString name = surname.isEmpty() ? quendal::tr("Unbekannt")
                                               : (prename.isEmpty() ? surname : prename + QLatin1Char(' ') + surname);
        const QString patnum = editor_link_text_of(*current, "patnum");
        // The label is rich text for the bold name and the line break, so the patient's data is
        // escaped; otherwise a "<" in it would be read as markup.
        auto* label = new QLabel(quendal::tr("<b>{0}</b><br>Patientennummer: {1}")
                                     .replace(QStringLiteral("{0}"), name.toHtmlEscaped())
                                     .replace(QStringLiteral("{1}"), patnum.isEmpty() ? QStringLiteral("N/A")
                                                                                      : patnum.toHtmlEscaped()));
        label->setTextFormat(Qt::RichText);
        g->addWidget(label);
        auto* use = new QPushButton(quendal::tr("Diesen Patienten verwenden"));
        use->setObjectName(QStringLiteral("use_current"));
        g->addWidget(use);
        layout->addWidget(group);
        // The number is captured by value, since the constructor's local variable is gone by the
        // time of the click.
        connect(use, &QPushButton::clicked, this, [this, patnum] {
            chosen_ = patnum;
            accept();
        });
    }
    auto* group = new QGroupBox(quendal::tr("Anderen Patienten suchen"));
    auto* g = new QVBoxLayout(group);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("patient_search"));
    field_->setPlaceholderText(quendal::tr("Patientennummer oder Name eingeben..."));
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("patient_hits"));
    g->addWidget(field_);
    g->addWidget(list_, 1);
    layout->addWidget(group, 1);
    auto* buttons = new QHBoxLayout;
    use_row_ = new QPushButton(quendal::tr("Ausgewählten Patient verwenden"));
    use_row_->setEnabled(false);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    buttons->addStretch();
    buttons->addWidget(use_row_);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // textChanged fires on each change of the text, so search runs anew for every keystroke.
    connect(field_, &QLineEdit::textChanged, this, &EditorPatientDialog::search);
    // The row is -1 when nothing is current, which switches the button off again.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { use_row_->setEnabled(row >= 0); });
    connect(list_, &QListWidget::itemDoubleClicked, this, &EditorPatientDialog::choose_row);
    connect(use_row_, &QPushButton::clicked, this, &EditorPatientDialog::choose_row);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void EditorPatientDialog::search(const QString& text)
{
    // The old hits go before any of the early returns, so a text too short to search leaves an
    // empty list instead of the results of an earlier one.
    list_->clear();
    hits_ = {};
    use_row_->setEnabled(false);
    if (text.isEmpty())
        return;
    bool digits = true;
    for (QChar c : text)
        digits = digits && c.isDigit();
    // A single digit is searched, because it may be a whole patient number; other text needs two
    // characters. "7" is sent, "M" is not, "Me" is.
    if (!digits && text.size() < 2)
        return;
    const QJsonValue answer = servcon::get_jsondata(QStringLiteral("pat"), encode_segment(text));
    // Any answer other than a list leaves the dialog as if nothing had been found.
    if (!answer.isArray())
        return;
    auto part = [](const QJsonObject& o, const char* key) {
        const QString v = editor_link_text_of(o, key);
        return v.isEmpty() ? QStringLiteral("N/A") : v;
    };
    for (const QJsonValue& v : answer.toArray()) {
        const QJsonObject hit = v.toObject();
        const QString prename = editor_link_text_of(hit, "prename");
        const QString name = prename.isEmpty() ? part(hit, "name") : prename + QLatin1Char(' ') + part(hit, "name");
        // Record and row are added together, so row i of the list belongs to hits_[i]. Entries are
        // not filtered: one that is not an object still gets a row, "N/A - Nr: N/A". Skipping or
        // sorting on one side alone would make choose_row return another patient's number.
        hits_.append(hit);
        list_->addItem(name + QStringLiteral(" - Nr: ") + part(hit, "patnum"));
    }
}

void EditorPatientDialog::choose_row()
{
    const int row = list_->currentRow();
    // A double click and the button both end here. The check covers the case of no current row,
    // where currentRow gives -1.
    if (row < 0 || row >= hits_.size())
        return;
    // Taken from the record and not from the row's text, so the "N/A" shown for a missing number
    // never becomes the result.
    chosen_ = editor_link_text_of(hits_.at(row).toObject(), "patnum");
    accept();
}

OnlineLinkDialog::OnlineLinkDialog(QWidget* parent, const QString& link, bool local, bool gateway_online,
                                   const LinkDialogActions& actions)
    : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Online-Formular Link"));
    setMinimumWidth(600);
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(quendal::tr("Teilen Sie diesen Link mit Patienten, damit diese das Formular online ausfüllen können.")
                            + QLatin1Char('\n') + quendal::tr("Der Link ist 30 Tage gültig."));
    note->setWordWrap(true);
    // Sets the text colour along with the light background, so the note stays readable when the
    // window's palette is dark.
    note->setStyleSheet(QStringLiteral("background: #eaf4fc; color: #1f2d3d; padding: 10px; border-radius: 4px;"));
    layout->addWidget(note);
    layout->addWidget(new QLabel(quendal::tr("Link zum Teilen:")));
    auto* field = new QLineEdit(link);
    field->setObjectName(QStringLiteral("link_field"));
    field->setReadOnly(true);
    // The link is preselected, so the keyboard shortcut can copy it at once; read-only still
    // allows selecting.
    field->selectAll();
    layout->addWidget(field);
    auto* row = new QHBoxLayout;
    auto* copy = new QPushButton(quendal::tr("📋 Link kopieren"));
    copy->setObjectName(QStringLiteral("copy_link"));
    auto* qr = new QPushButton(quendal::tr("🔲 QR-Code generieren"));
    qr->setObjectName(QStringLiteral("qr_code"));
    auto* browser = new QPushButton(quendal::tr("🌐 Im Browser öffnen"));
    browser->setObjectName(QStringLiteral("open_browser"));
    row->addWidget(copy);
    row->addWidget(qr);
    row->addWidget(browser);
    layout->addLayout(row);
    // The state is the one passed in at construction; the dialog does not query the gateway or
    // update the label while it is open.
    auto* status = new QLabel(gateway_online ? quendal::tr("Form Gateway Status: Online ✓")
                                             : quendal::tr("Form Gateway Status: Offline ✗"));
    status->setObjectName(QStringLiteral("gateway_status"));
    status->setStyleSheet(gateway_online ? QStringLiteral("color: #27ae60; font-weight: bold;")
                                         : QStringLiteral("color: #e74c3c; font-weight: bold;"));
    layout->addWidget(status);
    if (!gateway_online) {
        // The command stands outside the translated texts, so it reads the same in all languages.
        auto* hint = new QLabel(quendal::tr("⚠️ Der Form Gateway ist nicht erreichbar.") + QLatin1Char('\n')
                                + quendal::tr("Bitte prüfen Sie, ob der Service auf dem Server läuft:") + QLatin1Char('\n')
                                + QStringLiteral("sudo systemctl status quendal-form-gateway"));
        hint->setObjectName(QStringLiteral("gateway_hint"));
        hint->setStyleSheet(QStringLiteral("color: #c0392b; background: #fdecea; padding: 8px; border-radius: 4px;"));
        layout->addWidget(hint);
    }
    // Independent of the gateway state: with a local link and an unreachable gateway both hints
    // appear.
    if (local) {
        auto* hint = new QLabel(quendal::tr("⚠️ Der Link enthält die Adresse aus dem Praxisnetz und ist von außen nicht erreichbar.")
                                + QLatin1Char('\n')
                                + quendal::tr("Tragen Sie unter Einstellungen → Online-Rezeption die „Adresse des Formular-Dienstes“ ein."));
        hint->setObjectName(QStringLiteral("local_hint"));
        hint->setWordWrap(true);
        hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px;"));
        layout->addWidget(hint);
    }
    auto* close_row = new QHBoxLayout;
    auto* close = new QPushButton(quendal::tr("Schließen"));
    close_row->addStretch();
    close_row->addWidget(close);
    layout->addLayout(close_row);
    // The lambdas hold their own copy of the actions, because the reference passed in may no
    // longer be valid at the click. An action left empty makes its button do nothing.
    connect(copy, &QPushButton::clicked, this, [actions] { if (actions.copy) actions.copy(); });
    connect(qr, &QPushButton::clicked, this, [actions] { if (actions.qr) actions.qr(); });
    connect(browser, &QPushButton::clicked, this, [actions] { if (actions.browser) actions.browser(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // Comes last, when all child widgets exist and the link is already in its field.
    watch_user_edits();
}

} // namespace quendal::forms
