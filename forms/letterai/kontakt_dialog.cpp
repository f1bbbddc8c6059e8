/*
 * Lets the user search the address book and pick one contact. Each change of the search text
 * starts a request on a worker; its answer carries a token, and only the answer to the newest
 * search reaches anzeigen(), which rebuilds the list. Each row keeps its complete record, and
 * waehlen() copies the record of the current row into kontakt_ before it accepts the dialog.
 */
#include "forms/letterai/kontakt_dialog.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "forms/letterai/ki_brief.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& kontakt_dialog_log()
{
    static const Logger logger("quendal.kontakte");
    return logger;
}

// Result of one search; the token goes along so that the receiver can tell whether a newer search
// has been started since.
struct Antwort {
    quint64 token = 0;
    QJsonValue value;
    bool ok = false;
    QString error;
};

// Contact texts are shown literally, so markup in a name is not rendered.
QLabel* plain_label(const QString& text, const QString& style, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(style);
    return l;
}

} // namespace

KontaktAuswahlDialog::KontaktAuswahlDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Kontakt aus Adressbuch wählen"));
    setMinimumSize(600, 500);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(quendal::tr("Kontakt suchen:"), this));
    suche = new QLineEdit(this);
    suche->setPlaceholderText(quendal::tr("Name, Praxis oder Fachgebiet eingeben..."));
    layout->addWidget(suche);
    layout->addWidget(new QLabel(quendal::tr("Kontakte:"), this));
    liste = new QListWidget(this);
    layout->addWidget(liste, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auswaehlen = new QPushButton(quendal::tr("Auswählen"), this);
    auto* abbrechen = new QPushButton(quendal::tr("Abbrechen"), this);
    buttons->addWidget(auswaehlen);
    buttons->addWidget(abbrechen);
    layout->addLayout(buttons);

    connect(suche, &QLineEdit::textChanged, this, [this] { laden(); });
    connect(liste, &QListWidget::itemDoubleClicked, this, [this] { waehlen(); });
    connect(auswaehlen, &QPushButton::clicked, this, [this] { waehlen(); });
    connect(abbrechen, &QPushButton::clicked, this, &QDialog::reject);
    // Fills the list before anything is typed; the empty text leads to "contacts/".
    laden();
}

void KontaktAuswahlDialog::laden()
{
    const QString text = suche->text().trimmed();
    // If "Be" and then "Berg" is typed, the first request may answer last. Its token is no longer
    // the current one by then, so its list is dropped and cannot replace the result for "Berg".
    const quint64 token = token_.next();
    WorkerKeeper::instance().run<Antwort>(
        this,
        [text, token] {
            Antwort a;
            a.token = token;
            const QString endpoint =
                text.isEmpty() ? QStringLiteral("contacts/") : QStringLiteral("contactssearch/") + encode_segment(text);
            const servcon::ApiReply r = servcon::send_request("GET", endpoint);
            if (r.ok) {
                // A good status is not enough: a body that is neither a list nor a record is
                // reported as an error and so does not empty the list.
                a.ok = r.value.isArray() || r.value.isObject();
                a.value = r.value;
                if (!a.ok)
                    a.error = quendal::tr("Antwort des Servers ist kein gültiges JSON");
            } else {
                a.error = r.error();
            }
            return a;
        },
        [this](Antwort a) {
            // Checked for failures too, so an outdated search that failed raises no warning.
            if (token_.is_current(a.token))
                anzeigen(a.value, a.ok, a.error);
        });
}

void KontaktAuswahlDialog::anzeigen(const QJsonValue& answer, bool ok, const QString& error)
{
    if (!ok) {
        // The contacts shown stay: a failed read is no empty address book.
        kontakt_dialog_log().log(LogLevel::Warning, QStringLiteral("Kontakte: %1").arg(error));
        msg::warning(this, quendal::tr("Kontakte konnten nicht geladen werden:\n{0}").replace(QStringLiteral("{0}"), error),
                     quendal::tr("Fehler"));
        return;
    }
    liste->clear();
    // "contacts/" may answer a page record holding the list.
    QJsonArray contacts = answer.toArray();
    // For {"results": [...]} the inner list is shown. If several of these keys hold lists, the
    // last one in the order of the loop counts; a record with none of them gives an empty list.
    if (answer.isObject())
        for (const char* key : {"items", "results", "contacts"})
            if (answer.toObject().value(QLatin1String(key)).isArray())
                contacts = answer.toObject().value(QLatin1String(key)).toArray();
    for (const QJsonValue& v : contacts) {
        const QJsonObject c = v.toObject();
        auto* entry = new QWidget;
        auto* col = new QVBoxLayout(entry);
        col->setContentsMargins(6, 4, 6, 0);
        col->setSpacing(1);
        // The grey lines are joined from the filled fields only; if both fields are empty, the
        // line is left out.
        QStringList top;
        for (const char* key : {"name_praxis", "specialization"})
            if (!kibrief::feld(c, key).isEmpty())
                top << kibrief::feld(c, key);
        if (!top.isEmpty())
            col->addWidget(plain_label(top.join(QStringLiteral(" | ")), QStringLiteral("color: grey; font-size: 11px;"), entry));
        col->addWidget(plain_label(kibrief::anzeigename(c), QStringLiteral("font-weight: bold;"), entry));
        QStringList bottom;
        for (const char* key : {"street", "location"})
            if (!kibrief::feld(c, key).isEmpty())
                bottom << kibrief::feld(c, key);
        if (!bottom.isEmpty())
            col->addWidget(plain_label(bottom.join(QStringLiteral(", ")), QStringLiteral("color: grey; font-size: 10px;"), entry));
        auto* rule = new QFrame(entry);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        col->addWidget(rule);
        // Creating the item with the list as parent appends it at once, which setItemWidget()
        // needs.
        auto* item = new QListWidgetItem(liste);
        // The item has no text to derive a height from, so the room for the widget is fixed here.
        item->setSizeHint(QSize(580, 80));
        item->setData(Qt::UserRole, c);
        // The row is drawn by a widget, so the name is given to screen readers separately.
        item->setData(Qt::AccessibleTextRole, kibrief::anzeigename(c));
        liste->setItemWidget(item, entry);
    }
}

// Serves the button and the double click. Without a current row the dialog stays open.
void KontaktAuswahlDialog::waehlen()
{
    QListWidgetItem* item = liste->currentItem();
    if (!item)
        return;
    kontakt_ = item->data(Qt::UserRole).toJsonObject();
    accept();
}

} // namespace quendal
