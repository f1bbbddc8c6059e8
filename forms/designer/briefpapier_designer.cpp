/*
 * Lets the user design the practice's letterhead on three rich-text papers (header, footer,
 * follow-up header), preview it in a sample letter and save it. The stored record, templates, a
 * read-in old letterhead and AI drafts all reach the papers through record_setzen(), and daten()
 * turns the papers back into one record for preview and save. Reads, AI requests and the save
 * finish in callbacks; liest_, praxis_liest_ and sichert_, which knoepfe_freigeben() turns into
 * button and editor states, and arbeiter_ keep them out of each other's way. geaendert_ decides
 * whether replacing or closing asks first, and edit_ holds the opened state the save compares
 * with. designer::install() hands the dialog to the letter code.
 */
#include "forms/designer/briefpapier_designer.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/ui/dialogs.h"
#include "core/ui/fit.h"
#include "core/ui/load_slot.h"
#include "core/ui/screen_fit.h"
#include "core/worker_keeper.h"
#include "forms/designer/letterhead_ai.h"
#include "forms/icons/werkzeugsymbole.h"
#include "forms/letter/designer_seam.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/print/druck.h"
#include "forms/print/safe_text_document.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextTable>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

namespace quendal {

namespace bp = briefpapier;

namespace {

// A static inside the function is built at the first call, so the logger does not depend on the
// order in which globals are set up.
const Logger& briefpapier_designer_log()
{
    static const Logger logger("quendal.briefpapier_designer");
    return logger;
}

// Shared by the logo and the picture dialog. "Alle Dateien" lets any file through, so both callers
// check the image they get.
const QString kBildFilter = QStringLiteral("Bilder (*.png *.jpg *.jpeg *.gif *.bmp *.webp);;Alle Dateien (*)");

// The common default font of the papers, the draft thumbnails and the sample letter. If one of
// them used another, its lines would wrap differently from the rest.
QFont papier_schrift(double punkte = 12)
{
    QFont f;
    f.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("Arial"), QStringLiteral("sans-serif")});
    f.setPointSizeF(punkte);
    return f;
}

// Plain text, because template descriptions and practice data are shown through it and must not be
// read as markup.
QLabel* klein_grau(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: #777777; font-size: 11px;"));
    return l;
}

// The template descriptions in small grey, the selected one's in the
// selection's text colour, so it stays readable on the highlight.
void beschreibungen_faerben(QListWidget* liste)
{
    // Taken from the list's palette, so the colour fits the highlight of the current theme.
    const QString auf_auswahl = liste->palette().color(QPalette::HighlightedText).name();
    for (int i = 0; i < liste->count(); ++i) {
        QListWidgetItem* item = liste->item(i);
        // An item exists before vorlagen_bauen() gives it its row widget, so one without a widget
        // is passed over.
        QWidget* zeile = liste->itemWidget(item);
        if (!zeile)
            continue;
        // Found by the object name set in vorlagen_bauen(); both places have to use the same one.
        if (auto* text = zeile->findChild<QLabel*>(QStringLiteral("vorlage_beschreibung")))
            text->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;")
                                    .arg(item->isSelected() ? auf_auswahl : QStringLiteral("#777777")));
    }
}

QLabel* fett(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Only "extern" counts as external. Any other value, and a missing one, is shown as the local
// server.
QString route_text(const QJsonObject& record)
{
    return record.value(QStringLiteral("route")).toString() == QLatin1String("extern")
               ? quendal::tr("extern (mittwald)")
               : quendal::tr("lokaler KI-Server");
}

// Decided by the key's presence, so even an empty message counts as an error.
// KIArbeiter::ergebnis() uses the same key for its own failures.
bool ist_fehler(const QJsonObject& record)
{
    return record.contains(QStringLiteral("error"));
}

// The image of a file as the designer stores it, null when unreadable.
QImage bild_lesen(const QString& path)
{
    QImageReader reader(path);
    // Applies the orientation stored in the file, so a photo taken with the device turned is read
    // upright.
    reader.setAutoTransform(true);
    return reader.read();
}

} // namespace

// ------------------------------------------------------------------ PapierEditor

namespace {
// The paper's border, drawn by the style sheet inside the sheet's width.
constexpr int kRahmen = 1;
} // namespace

// Builds one sheet of A4 width whose text area matches the print. It does not scroll in itself:
// the sheet grows with its content, and the scroll area around it moves.
PapierEditor::PapierEditor(double min_hoehe_mm, double oben_mm, double unten_mm, QWidget* parent)
    : QTextEdit(parent), dokument_(new SafeTextDocument(this)), min_hoehe_mm_(min_hoehe_mm), oben_mm_(oben_mm),
      unten_mm_(unten_mm)
{
    setDocument(dokument_);
    // Qt gives a document a margin of its own, which would be added to the viewport margins and
    // shift the text away from where it prints.
    dokument_->setDocumentMargin(0);
    dokument_->setDefaultFont(papier_schrift());
    setFont(papier_schrift());
    setAcceptRichText(true);
    setFrameShape(QFrame::NoFrame);
    // hoehe_anpassen() makes the sheet as tall as its text, so there is nothing to scroll inside
    // it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The print margins as the viewport's margins, the paper's 1-pixel border
    // within them: the text starts where the print starts it, and the lines
    // wrap at the print's width.
    const int breite = mm(210);
    const int links = mm(bp::RAND_LINKS_MM);
    // The width between the print's side margins, used below as a fixed wrap width so that window
    // size has no influence on line breaks.
    const int text = mm(210 - bp::RAND_LINKS_MM - bp::RAND_RECHTS_MM);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setLineWrapColumnOrWidth(text);
    setFixedWidth(breite);
    setObjectName(QStringLiteral("papier_editor"));
    setStyleSheet(QStringLiteral("QTextEdit#papier_editor { background: white; color: black; border: 1px solid #d0d0d0;"
                                 " border-radius: 2px; }"));
    // The right margin is what remains of the sheet, not a conversion of its own. Left margin,
    // text, right margin and the two border pixels therefore add up to exactly `breite`, although
    // mm() rounds each length down.
    setViewportMargins(links - kRahmen, mm(oben_mm_) - kRahmen, breite - links - text - kRahmen,
                       mm(unten_mm_) - kRahmen);
    auto* schatten = new QGraphicsDropShadowEffect(this);
    schatten->setBlurRadius(25);
    schatten->setOffset(0, 3);
    schatten->setColor(QColor(0, 0, 0, 60));
    setGraphicsEffect(schatten);
    setMinimumHeight(mm(min_hoehe_mm_));
    // The layout belongs to the document, so this has to come after setDocument(). It fires on
    // typing as well as on html_setzen().
    connect(dokument_->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { hoehe_anpassen(); });
}

// Converts at the screen's resolution and cuts off the fraction: at 96 dpi, 210 mm is 793.7 and
// gives 793 pixels. The horizontal resolution serves heights too, so the sheet keeps its
// proportions.
int PapierEditor::mm(double millimetres) const
{
    return int(millimetres * logicalDpiX() / 25.4);
}

// The viewport margins are the print margins, so the viewport's rectangle is the area the text may
// fill.
QRect PapierEditor::text_rect() const
{
    return viewport()->geometry();
}

// Keeps the sheet at its minimum until the text needs more. For the footer at 96 dpi the minimum
// of 45 mm is 170 pixels and each 6 mm margin is 22: text 100 high needs 100 + 22 + 22 + 2 = 146,
// so 170 stays, while text 200 high gives 246. The text height is rounded up so that the last line
// is not cut.
void PapierEditor::hoehe_anpassen()
{
    const int inhalt = int(std::ceil(dokument_->size().height())) + mm(oben_mm_) + mm(unten_mm_) + 2;
    setMinimumHeight(std::max(mm(min_hoehe_mm_), inhalt));
}

void PapierEditor::html_setzen(const QString& html)
{
    // Also resets the undo history, so the former content cannot be brought back with undo.
    // Callers that replace the user's work have to ask beforehand.
    setHtml(html);
    QTextCursor c(dokument_);
    c.movePosition(QTextCursor::End);
    QTextCharFormat format = c.charFormat();
    // White text would vanish on the white sheet. Only an explicitly set solid white counts; text
    // without a colour of its own takes the sheet's black and needs no change.
    if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().style() == Qt::SolidPattern &&
        format.foreground().color() == QColor(Qt::white)) {
        format.setForeground(QColor(Qt::black));
        c.select(QTextCursor::Document);
        c.setCharFormat(format);
    }
    // Moving to the end also drops the selection made for the recolouring, so the next key typed
    // does not replace the whole text.
    c.movePosition(QTextCursor::End);
    setTextCursor(c);
}

QString PapierEditor::html() const
{
    return bp::html_mit_bildern(*dokument_);
}

// ------------------------------------------------------------------ KIArbeiter

KIArbeiter::KIArbeiter(Anfrage anfrage, QObject* parent) : QObject(parent), anfrage_(std::move(anfrage)) {}

// Runs on the worker and uses nothing but its argument. Every outcome becomes an object: an answer
// that is no object and any exception turn into a record with "error", so nothing is thrown out of
// the worker and the receiver has a single check to make.
QJsonObject KIArbeiter::ergebnis(const Anfrage& anfrage)
{
    try {
        const servcon::ApiReply r = anfrage();
        if (!r.value.isObject())
            return QJsonObject{{QStringLiteral("error"), QStringLiteral("Unerwartete Antwort")}};
        return r.object();
    } catch (const std::exception& e) {
        return QJsonObject{{QStringLiteral("error"), QString::fromUtf8(e.what())}};
    } catch (...) {
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("Unerwartete Antwort")}};
    }
}

// The worker gets its own copy of the request and does not reach into this object. `fertig` is
// sent for a failure too, as a record with "error"; ki_starten() relies on that to end its waiting
// state.
void KIArbeiter::start()
{
    WorkerKeeper::instance().run<QJsonObject>(
        this, [anfrage = anfrage_] { return ergebnis(anfrage); },
        [this](QJsonObject record) { Q_EMIT fertig(record); });
}

// ------------------------------------------------------------------ EntwurfsDialog

EntwurfsDialog::EntwurfsDialog(const QJsonObject& praxisdaten, QWidget* parent) : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Mit KI entwerfen"));
    setMinimumWidth(520);
    auto* lay = new QVBoxLayout(this);
    auto* frage = new QLabel(
        quendal::tr("Wie soll das Briefpapier wirken? (Stil, Farben, Anordnung, was in die Fußzeile soll …)"), this);
    frage->setWordWrap(true);
    lay->addWidget(frage);
    text = new QPlainTextEdit(this);
    text->setMinimumHeight(110);
    text->setPlaceholderText(quendal::tr("z.B. modern und ruhig, dunkelblaue Akzentlinie, Logo links, Anschrift "
                                         "rechts, Sprechzeiten und Bankverbindung in die Fußzeile"));
    lay->addWidget(text);
    auto* vorschlaege = new QHBoxLayout;
    for (const QString& v : {quendal::tr("klassisch, zentriert, schwarz-weiß"), quendal::tr("modern, zweispaltig, blau"),
                             quendal::tr("warm, grüne Linie, Logo rechts")}) {
        auto* b = new QPushButton(v, this);
        b->setStyleSheet(QStringLiteral("font-size: 11px;"));
        // A suggestion replaces the whole text instead of adding to it. `v` is captured by value,
        // since the loop variable is gone when the button is clicked.
        connect(b, &QPushButton::clicked, this, [this, v] { text->setPlainText(v); });
        vorschlaege->addWidget(b);
    }
    vorschlaege->addStretch();
    lay->addLayout(vorschlaege);
    auto* zeile = new QHBoxLayout;
    zeile->addWidget(new QLabel(quendal::tr("Anzahl Entwürfe:"), this));
    zahl = new QSpinBox(this);
    // Set before the preset, and it bounds what anzahl() can return: 1 to 4 drafts, 3 unless
    // changed.
    zahl->setRange(1, 4);
    zahl->setValue(3);
    zeile->addWidget(zahl);
    zeile->addStretch();
    lay->addLayout(zeile);
    QStringList teile;
    for (const char* k : {"name", "fach", "arzt", "strasse", "ort", "telefon", "email"}) {
        const QString v = praxisdaten.value(QLatin1String(k)).toString().trimmed();
        // Leaves out empty values and those starting with "[", the form placeholders have. With
        // name "Praxis Nord", ort "[Ort]" and no telefon, the line lists just "Praxis Nord".
        if (!v.isEmpty() && !v.startsWith(QLatin1Char('[')))
            teile << v;
    }
    daten_zeile = klein_grau(quendal::tr("Verwendete Praxisdaten: ") + teile.join(QStringLiteral(", ")), this);
    lay->addWidget(daten_zeile);
    auto* knoepfe = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    knoepfe->addButton(quendal::tr("Entwerfen"), QDialogButtonBox::AcceptRole);
    connect(knoepfe, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(knoepfe, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(knoepfe);
    // Comes last, when the inputs exist and the count already has its preset.
    watch_user_edits();
}

// May be empty: the dialog can be accepted without any description.
QString EntwurfsDialog::beschreibung() const
{
    return text->toPlainText().trimmed();
}

int EntwurfsDialog::anzahl() const
{
    return zahl->value();
}

// ------------------------------------------------------------------ EntwurfAuswahlDialog

EntwurfAuswahlDialog::EntwurfAuswahlDialog(const QJsonArray& entwuerfe, QWidget* parent)
    : QDialog(parent), entwuerfe_(entwuerfe)
{
    setWindowTitle(quendal::tr("Entwurf wählen"));
    setMinimumSize(1000, 640);
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(new QLabel(quendal::tr("Entwurf anklicken und übernehmen – danach lässt sich alles weiter bearbeiten."),
                              this));
    liste = new QListWidget(this);
    liste->setViewMode(QListView::IconMode);
    liste->setFlow(QListView::LeftToRight);
    liste->setWrapping(true);
    liste->setResizeMode(QListView::Adjust);
    liste->setMovement(QListView::Static);
    liste->setSpacing(8);
    liste->setIconSize(QSize(300, 300));
    // Makes one thumbnail for each draft. The item keeps the draft's index, which uebernehmen()
    // uses to fetch the full record, so unnamed or equally named drafts cannot be mixed up.
    for (int i = 0; i < entwuerfe_.size(); ++i) {
        const QJsonObject e = entwuerfe_.at(i).toObject();
        QString name = e.value(QStringLiteral("name")).toString().trimmed();
        if (name.isEmpty())
            name = quendal::tr("Entwurf");
        // Drawn at 600 × 600 and halved smoothly, which keeps small print more legible than
        // drawing at 300 would.
        const QImage bild = vorschau(e).scaled(300, 300, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(bild)), name, liste);
        item->setData(Qt::UserRole, i);
    }
    // Preselects the first draft, so "Übernehmen" works without a click in the list.
    if (liste->count() > 0)
        liste->setCurrentRow(0);
    lay->addWidget(liste, 1);
    auto* knoepfe = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // With ActionRole the button box does not send accepted(). The dialog closes only through
    // uebernehmen(), which first makes sure a draft is selected.
    QPushButton* nehmen = knoepfe->addButton(quendal::tr("Übernehmen"), QDialogButtonBox::ActionRole);
    connect(nehmen, &QPushButton::clicked, this, &EntwurfAuswahlDialog::uebernehmen);
    connect(liste, &QListWidget::itemDoubleClicked, this, &EntwurfAuswahlDialog::uebernehmen);
    connect(knoepfe, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(knoepfe);
}

// Does nothing without a selected draft, and the dialog stays open. After a cancel gewaehlt_ is
// still empty, which the caller checks for.
void EntwurfAuswahlDialog::uebernehmen()
{
    QListWidgetItem* item = liste->currentItem();
    if (!item || !item->isSelected())
        return;
    gewaehlt_ = entwuerfe_.at(item->data(Qt::UserRole).toInt()).toObject();
    accept();
}

// Draws a draft as a small square sheet, header at the top and footer at the bottom, with nothing
// in between. Text 460 wide starting at 70 leaves 70 on the right as well: 70 + 460 + 70 = 600.
QImage EntwurfAuswahlDialog::vorschau(const QJsonObject& entwurf)
{
    QImage bild(600, 600, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels until it is filled.
    bild.fill(Qt::white);
    QPainter p(&bild);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    SafeTextDocument kopf;
    kopf.setDefaultFont(papier_schrift());
    kopf.setHtml(entwurf.value(QStringLiteral("header_html")).toString());
    // The width has to be set before drawing, and for the footer before its height is asked for,
    // because it decides where the lines wrap.
    kopf.setTextWidth(460);
    p.save();
    p.translate(70, 50);
    kopf.drawContents(&p);
    p.restore();

    QString fuss_html = entwurf.value(QStringLiteral("footer_html")).toString();
    // The thumbnail stands for a letter of one page, so both placeholders become 1.
    fuss_html.replace(QLatin1String("{{SEITE}}"), QLatin1String("1"));
    fuss_html.replace(QLatin1String("{{SEITEN}}"), QLatin1String("1"));
    SafeTextDocument fuss;
    fuss.setDefaultFont(papier_schrift());
    fuss.setHtml(fuss_html);
    fuss.setTextWidth(460);
    p.save();
    // Places the footer by its lower edge, 30 above the sheet's end: one that is 80 high starts at
    // 490 and ends at 570. A taller one grows upwards.
    p.translate(70, 600 - 30 - fuss.size().height());
    fuss.drawContents(&p);
    p.restore();

    // Without smoothing, the one-pixel frame stays sharp. Width and height are 599 because the pen
    // adds a pixel: the lines lie on 0 and 599, the outermost pixels of the image.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(200, 200, 200), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, 599, 599);
    // Painting has to be over before the image is handed out.
    p.end();
    return bild;
}

// ------------------------------------------------------------------ BriefpapierDesignerDialog

BriefpapierDesignerDialog::BriefpapierDesignerDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Briefpapier-Designer"));
    setMinimumSize(fit_to_screen(QSize(1250, 820), parent));
    resize(minimumSize());
    // The order counts: bauen() creates the widgets the other three use. The templates are listed
    // at once without practice data, then both reads start, and their callbacks fill in the rest
    // later.
    bauen();
    vorlagen_bauen();
    praxis_lesen();
    laden();
}

// Reads the practice data on a worker and then builds the templates again, since their text
// contains it. A failed read is logged and yields an empty object, so the templates are still
// offered, only without the data.
void BriefpapierDesignerDialog::praxis_lesen()
{
    // The flag has to be set before knoepfe_freigeben(), which reads it to lock the template list
    // until the data is there.
    praxis_liest_ = true;
    knoepfe_freigeben();
    read_newest<QJsonObject>(this, praxis_token_,
                             [] {
                                 try {
                                     return bp::praxisdaten();
                                 } catch (const std::exception& e) {
                                     briefpapier_designer_log().warning(
                                         QStringLiteral("Praxisdaten nicht gelesen: %1").arg(QString::fromUtf8(e.what())));
                                 }
                                 return QJsonObject();
                             },
                             [this](QJsonObject daten) {
                                 praxis_liest_ = false;
                                 praxis_ = daten;
                                 vorlagen_bauen();
                                 knoepfe_freigeben();
                             });
}

// Derives all states from the flags, so it is called after every change of one and may be called
// repeatedly.
void BriefpapierDesignerDialog::knoepfe_freigeben()
{
    // The templates carry the practice data, and the letterhead read would
    // replace one taken meanwhile; a save lays its parts onto the letterhead
    // as read.
    vorlagen_liste->setEnabled(!praxis_liest_ && !liest_);
    // Saving is barred while a read or another save runs. The editors below are locked for a read
    // only, so the user can go on writing during a save.
    sichern_->setEnabled(!liest_ && !sichert_);
    sichern_->setText(sichert_ ? quendal::tr("Wird gespeichert …") : quendal::tr("Speichern"));
    for (PapierEditor* ed : editoren_)
        ed->setReadOnly(liest_);
}

// Creates all widgets once: templates, logo and AI on the left, the tool bar and the papers on the
// right, the save row below. No content is set here; that is done by vorlagen_bauen() and
// geladen().
void BriefpapierDesignerDialog::bauen()
{
    auto* haupt = new QVBoxLayout(this);
    lade_platz = new LoadSlot(this);
    lade_platz->setObjectName(QStringLiteral("lade_platz"));
    connect(lade_platz, &LoadSlot::retry, this, [this] {
        // Work on the local copy meanwhile is not dropped unasked.
        if (ersetzen_erlaubt(LoadSlot::retry_text(),
                             quendal::tr("Das aktuelle Briefpapier wird durch das der Praxis ersetzt. Fortfahren?")))
            laden();
    });
    haupt->addWidget(lade_platz);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    haupt->addWidget(splitter, 1);

    // left: templates, logo, AI
    auto* links = new QWidget(splitter);
    links->setMinimumWidth(270);
    links->setMaximumWidth(340);
    auto* ll = new QVBoxLayout(links);
    ll->setContentsMargins(10, 10, 10, 10);
    ll->setSpacing(6);
    ll->addWidget(fett(quendal::tr("Fertige Vorlagen"), links));
    ll->addWidget(klein_grau(quendal::tr("Praxisdaten aus den Einstellungen werden eingesetzt. Danach frei bearbeitbar."),
                             links));
    vorlagen_liste = new QListWidget(links);
    vorlagen_liste->setObjectName(QStringLiteral("vorlagen_liste"));
    vorlagen_liste->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    vorlagen_liste->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    vorlagen_liste->setSpacing(2);
    // The row heights depend on the viewport's width, which also changes when a scroll bar
    // appears, so the viewport is watched and not the list.
    vorlagen_liste->viewport()->installEventFilter(this);
    connect(vorlagen_liste, &QListWidget::itemDoubleClicked, this, [this] { vorlage_uebernehmen(); });
    connect(vorlagen_liste, &QListWidget::itemSelectionChanged, this, [this] { beschreibungen_faerben(vorlagen_liste); });
    ll->addWidget(vorlagen_liste, 1);
    auto* nehmen = new QPushButton(quendal::tr("Vorlage übernehmen"), links);
    connect(nehmen, &QPushButton::clicked, this, &BriefpapierDesignerDialog::vorlage_uebernehmen);
    ll->addWidget(nehmen);
    auto* logo_knopf = new QPushButton(quendal::tr("Logo wählen …"), links);
    logo_knopf->setToolTip(quendal::tr(
        "Logo für Vorlagen und KI-Entwürfe (PNG/JPG). Im Briefkopf lässt es sich auch direkt einfügen."));
    connect(logo_knopf, &QPushButton::clicked, this, &BriefpapierDesignerDialog::logo_waehlen);
    ll->addWidget(logo_knopf);
    logo_label = klein_grau(quendal::tr("kein Logo"), links);
    ll->addWidget(logo_label);
    ll->addSpacing(10);
    ll->addWidget(fett(quendal::tr("🤖 KI-Unterstützung"), links));
    auto* einlesen = new QPushButton(quendal::tr("Altes Briefpapier einlesen …"), links);
    einlesen->setToolTip(quendal::tr(
        "Bisheriges Briefpapier als PDF, Scan/Foto oder Word-Datei – die KI baut Logo, Aufbau und Angaben nach."));
    connect(einlesen, &QPushButton::clicked, this, &BriefpapierDesignerDialog::ki_einlesen);
    ll->addWidget(einlesen);
    auto* entwerfen = new QPushButton(quendal::tr("Mit KI entwerfen …"), links);
    entwerfen->setToolTip(quendal::tr(
        "Beschreiben, wie das Briefpapier wirken soll – die KI macht mehrere Entwürfe aus den Praxisdaten."));
    connect(entwerfen, &QPushButton::clicked, this, &BriefpapierDesignerDialog::ki_entwerfen);
    ll->addWidget(entwerfen);
    ll->addWidget(klein_grau(
        quendal::tr("Ohne Patientendaten: Bitte ein leeres Briefpapier einlesen, keinen fertigen Brief."), links));
    busy = new QProgressBar(links);
    // An empty range makes the bar show endless motion: how far an AI request has come is not
    // known.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setVisible(false);
    ll->addWidget(busy);
    status = klein_grau(QString(), links);
    ll->addWidget(status);

    // right: tool bar and the three papers
    auto* rechts = new QWidget(splitter);
    auto* rl = new QVBoxLayout(rechts);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->addWidget(werkzeugleiste());
    tabs = new QTabWidget(rechts);
    rl->addWidget(tabs, 1);

    struct Teil {
        const char* titel;
        const char* erklaerung;
        double hoehe, oben, unten;
        int abstand;
    };
    // Minimum height, top and bottom margin are in millimetres, the last number is the gap above
    // the sheet in pixels. The footer, for example, is at least 45 mm high with 6 mm margins. The
    // order has to match bp::TEILE(), because record_setzen() and daten() pair part and paper by
    // index. The texts are only marked here and translated where they are used.
    const Teil teile[3] = {
        {tr_noop("Briefkopf"),
         tr_noop("Steht oben auf Seite 1 und bleibt im Brief bearbeitbar. Platz für Logo, Praxisname, Anschrift, Kontakt."),
         120, 20, 20, 24},
        {tr_noop("Fußzeile"),
         tr_noop("Wird beim Drucken und im PDF unten auf jede Seite gesetzt (z.B. Sprechzeiten, Bankverbindung, "
                 "IK/BSNR). Platzhalter: {{SEITE}} und {{SEITEN}}."),
         45, 6, 6, 12},
        {tr_noop("Folgeseiten-Kopf"),
         tr_noop("Verkürzter Kopf ab Seite 2 (z.B. Praxisname · Telefon · Seite {{SEITE}} von {{SEITEN}})."), 35, 7, 6,
         12},
    };
    for (int i = 0; i < 3; ++i) {
        auto* seite = new QWidget(tabs);
        auto* sl = new QVBoxLayout(seite);
        sl->setContentsMargins(0, 0, 0, 0);
        sl->setSpacing(0);
        auto* erklaerung = new QLabel(quendal::tr(teile[i].erklaerung), seite);
        erklaerung->setWordWrap(true);
        erklaerung->setStyleSheet(QStringLiteral("color: #666666; background: #f0f0f0; padding: 6px;"));
        sl->addWidget(erklaerung);
        auto* flaeche = new QScrollArea(seite);
        flaeche->setFrameShape(QFrame::NoFrame);
        // Lets the grey ground fill the whole area, while the sheet on it keeps its fixed width
        // and is centred.
        flaeche->setWidgetResizable(true);
        auto* grund = new QWidget(flaeche);
        grund->setObjectName(QStringLiteral("papiergrund"));
        grund->setStyleSheet(QStringLiteral(
            "#papiergrund { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e8e8e8, stop:1 #d4d4d4); }"));
        auto* gl = new QVBoxLayout(grund);
        gl->setContentsMargins(30, teile[i].abstand, 30, 30);
        auto* ed = new PapierEditor(teile[i].hoehe, teile[i].oben, teile[i].unten, grund);
        // The tab at index i holds paper i; aktueller_editor() relies on it.
        editoren_[i] = ed;
        gl->addWidget(ed, 0, Qt::AlignHCenter | Qt::AlignTop);
        gl->addStretch();
        flaeche->setWidget(grund);
        sl->addWidget(flaeche, 1);
        tabs->addTab(seite, quendal::tr(teile[i].titel));
        // still_ is set while record_setzen() fills the papers, so loaded content is not taken for
        // the user's typing.
        connect(ed, &QTextEdit::textChanged, this, [this] {
            if (!still_)
                geaendert_ = true;
        });
        // Filling the papers changes the format in hidden ones as well. The tool bar follows only
        // the one in front.
        connect(ed, &QTextEdit::currentCharFormatChanged, this, [this, ed] {
            if (ed == aktueller_editor())
                format_zeigen();
        });
    }
    // The cursor in each paper has its own format, so the tool bar is brought up to date at a
    // change of tab. Connected after the loop, when all three papers exist.
    connect(tabs, &QTabWidget::currentChanged, this, [this] { format_zeigen(); });
    splitter->setStretchFactor(1, 1);

    // bottom row
    auto* unten = new QHBoxLayout;
    quelle = klein_grau(QString(), this);
    unten->addWidget(quelle, 1);
    credit = new QCheckBox(quendal::tr("„Erstellt mit {app}“ unter erzeugten PDFs"), this);
    // Ticked before the signal is connected, so the preset does not count as a change. Later
    // settings by the program block the signal instead.
    credit->setChecked(true);
    credit->setToolTip(quendal::tr("Hinweis am Ende von PDFs, die {app} selbst erzeugt (z. B. Reisemedizin-Brief). "
                                   "Gilt für die ganze Praxis."));
    connect(credit, &QCheckBox::toggled, this, [this] { geaendert_ = true; });
    unten->addWidget(credit);
    auto* vorschau = new QPushButton(quendal::tr("Druckvorschau …"), this);
    vorschau->setToolTip(quendal::tr("Zeigt einen zweiseitigen Beispielbrief mit diesem Briefpapier."));
    connect(vorschau, &QPushButton::clicked, this, &BriefpapierDesignerDialog::druckvorschau);
    unten->addWidget(vorschau);
    auto* leeren = new QPushButton(quendal::tr("Bereich leeren"), this);
    connect(leeren, &QPushButton::clicked, this, &BriefpapierDesignerDialog::bereich_leeren);
    unten->addWidget(leeren);
    auto* sichern = new QPushButton(quendal::tr("Speichern"), this);
    sichern->setObjectName(QStringLiteral("speichern"));
    sichern->setStyleSheet(QStringLiteral("QPushButton { background: #4CAF50; color: white; font-weight: bold; }"));
    // Buttons in a dialog are auto-default unless told otherwise; with this off, Enter in an input
    // does not set off a save.
    sichern->setAutoDefault(false);
    connect(sichern, &QPushButton::clicked, this, &BriefpapierDesignerDialog::speichern);
    // As wide as its text while saving, so the row keeps its place.
    sichern->setMinimumWidth(
        std::max(sichern->sizeHint().width(),
                 sichern->fontMetrics().horizontalAdvance(quendal::tr("Wird gespeichert …"))
                     + sichern->sizeHint().width() - sichern->fontMetrics().horizontalAdvance(sichern->text())));
    // Kept as a member because knoepfe_freigeben() switches its state and its text.
    sichern_ = sichern;
    unten->addWidget(sichern);
    auto* abbrechen = new QPushButton(quendal::tr("Abbrechen"), this);
    abbrechen->setAutoDefault(false);
    connect(abbrechen, &QPushButton::clicked, this, &BriefpapierDesignerDialog::reject);
    unten->addWidget(abbrechen);
    haupt->addLayout(unten);
}

// Builds the formatting bar. Its actions look up the paper in front when they are used, so one bar
// serves all three and can be made before the papers exist.
QWidget* BriefpapierDesignerDialog::werkzeugleiste()
{
    auto* leiste = new QToolBar(quendal::tr("Formatierung"), this);
    leiste->setIconSize(QSize(20, 20));
    leiste->addWidget(new QLabel(quendal::tr(" Schrift: "), leiste));
    schrift = new QComboBox(leiste);
    schrift->addItems({QStringLiteral("Helvetica"), QStringLiteral("Arial"), QStringLiteral("Calibri"),
                       QStringLiteral("Times New Roman"), QStringLiteral("Georgia"), QStringLiteral("Verdana")});
    // textActivated is sent for the user's choice only. The format carries just the family, so
    // merging it leaves size, weight and colour as they are.
    connect(schrift, &QComboBox::textActivated, this, [this](const QString& familie) {
        QTextCharFormat f;
        f.setFontFamilies({familie});
        format_anwenden(f);
    });
    leiste->addWidget(schrift);
    leiste->addWidget(new QLabel(quendal::tr(" Größe: "), leiste));
    groesse = new QSpinBox(leiste);
    groesse->setRange(6, 48);
    groesse->setValue(11);
    // valueChanged is sent for setValue() too, so the preset comes before this connection and
    // format_zeigen() blocks the signal when it shows a size.
    connect(groesse, &QSpinBox::valueChanged, this, [this](int pt) {
        QTextCharFormat f;
        f.setFontPointSize(pt);
        format_anwenden(f);
    });
    leiste->addWidget(groesse);
    leiste->addSeparator();

    // Adds a switch for one property: `setzen` writes only that property into an otherwise empty
    // format, so making text italic does not touch its bold.
    auto check = [this, leiste](const QString& text, const char* symbol, auto setzen) {
        QAction* a = leiste->addAction(werkzeug_symbol(QLatin1String(symbol)), text);
        a->setCheckable(true);
        a->setToolTip(text);
        // `triggered` comes from the user's press and not from setChecked(), so showing the format
        // at the cursor does not apply it again.
        connect(a, &QAction::triggered, this, [this, setzen](bool an) {
            QTextCharFormat f;
            setzen(f, an);
            format_anwenden(f);
        });
    };
    check(quendal::tr("Fett"), "format-text-bold",
          [](QTextCharFormat& f, bool an) { f.setFontWeight(an ? QFont::Bold : QFont::Normal); });
    check(quendal::tr("Kursiv"), "format-text-italic", [](QTextCharFormat& f, bool an) { f.setFontItalic(an); });
    check(quendal::tr("Unterstrichen"), "format-text-underline",
          [](QTextCharFormat& f, bool an) { f.setFontUnderline(an); });
    QAction* farbe = leiste->addAction(werkzeug_symbol(QStringLiteral("format-stroke-color")), quendal::tr("Textfarbe"));
    connect(farbe, &QAction::triggered, this, &BriefpapierDesignerDialog::farbe_waehlen);
    leiste->addSeparator();

    // Alignment belongs to the paragraph, so it is set on the editor directly instead of through
    // format_anwenden(), which deals with characters.
    auto ausrichtung = [this, leiste](const QString& text, const char* symbol, Qt::Alignment a) {
        QAction* act = leiste->addAction(werkzeug_symbol(QLatin1String(symbol)), text);
        connect(act, &QAction::triggered, this, [this, a] {
            PapierEditor* ed = aktueller_editor();
            ed->setAlignment(a);
            ed->setFocus();
        });
    };
    // AlignAbsolute keeps left as left even in a right-to-left paragraph, where Qt would otherwise
    // swap the sides.
    ausrichtung(quendal::tr("Linksbündig"), "format-justify-left", Qt::AlignLeft | Qt::AlignAbsolute);
    ausrichtung(quendal::tr("Zentriert"), "format-justify-center", Qt::AlignHCenter);
    ausrichtung(quendal::tr("Rechtsbündig"), "format-justify-right", Qt::AlignRight | Qt::AlignAbsolute);
    leiste->addSeparator();

    QAction* bild = leiste->addAction(werkzeug_symbol(QStringLiteral("insert-image")), quendal::tr("Logo/Bild einfügen"));
    connect(bild, &QAction::triggered, this, &BriefpapierDesignerDialog::bild_einfuegen);
    QAction* linie =
        leiste->addAction(werkzeug_symbol(QStringLiteral("insert-horizontal-rule")), quendal::tr("Linie einfügen"));
    connect(linie, &QAction::triggered, this, &BriefpapierDesignerDialog::linie_einfuegen);
    QAction* spalten =
        leiste->addAction(werkzeug_symbol(QStringLiteral("format-justify-fill")), quendal::tr("Spalten einfügen"));
    spalten->setToolTip(quendal::tr("Zweispaltige Tabelle ohne Rahmen (z.B. Logo links, Anschrift rechts)"));
    connect(spalten, &QAction::triggered, this, &BriefpapierDesignerDialog::spalten_einfuegen);
    leiste->addSeparator();
    QAction* seite = leiste->addAction(QStringLiteral("{{SEITE}}"));
    seite->setToolTip(quendal::tr("Platzhalter für die Seitenzahl einfügen (Fußzeile/Folgekopf)"));
    connect(seite, &QAction::triggered, this, &BriefpapierDesignerDialog::platzhalter_einfuegen);
    return leiste;
}

// Finds an action by its visible text. Callers have to pass the same translated text the action
// was made with, otherwise they get null.
QAction* BriefpapierDesignerDialog::aktion(const QString& text) const
{
    for (QToolBar* leiste : findChildren<QToolBar*>())
        for (QAction* a : leiste->actions())
            if (a->text() == text)
                return a;
    return nullptr;
}

// Tab index and paper index are the same. Without tabs, or with no current one (index -1), the
// header paper is returned.
PapierEditor* BriefpapierDesignerDialog::aktueller_editor() const
{
    const int i = tabs ? tabs->currentIndex() : 0;
    return editoren_[i >= 0 && i < 3 ? i : 0];
}

// Merges and does not replace: choosing size 14 for bold text leaves it bold. Without a selection
// the format applies to what is typed next at the cursor.
void BriefpapierDesignerDialog::format_anwenden(const QTextCharFormat& format)
{
    PapierEditor* ed = aktueller_editor();
    QTextCursor c = ed->textCursor();
    if (c.hasSelection())
        c.mergeCharFormat(format);
    ed->mergeCurrentCharFormat(format);
    // A click in the tool bar can take the focus away; giving it back lets the user type on at
    // once.
    ed->setFocus();
}

// The way back from text to tool bar: shows the format at the cursor without applying it.
void BriefpapierDesignerDialog::format_zeigen()
{
    const QTextCharFormat f = aktueller_editor()->currentCharFormat();
    auto zeigen = [this](const QString& text, bool an) {
        if (QAction* a = aktion(text)) {
            const QSignalBlocker block(a);
            a->setChecked(an);
        }
    };
    zeigen(quendal::tr("Fett"), f.fontWeight() >= QFont::Bold);
    zeigen(quendal::tr("Kursiv"), f.fontItalic());
    zeigen(quendal::tr("Unterstrichen"), f.fontUnderline());
    // Text without a size of its own leaves the number as it was. A size of 10.5 is shown as 11,
    // and since the signal is blocked the text itself keeps 10.5.
    if (f.hasProperty(QTextFormat::FontPointSize) && f.fontPointSize() > 0) {
        const QSignalBlocker block(groesse);
        groesse->setValue(int(std::lround(f.fontPointSize())));
    }
}

void BriefpapierDesignerDialog::farbe_waehlen()
{
    PapierEditor* ed = aktueller_editor();
    const QColor c = dialogs::choose_color(this, ed->textColor(), quendal::tr("Textfarbe"));
    // An invalid colour means the choice was cancelled.
    if (!c.isValid())
        return;
    QTextCharFormat f;
    f.setForeground(c);
    format_anwenden(f);
}

// ---------------------------------------------------------------- content

void BriefpapierDesignerDialog::laden()
{
    // Set before the call of knoepfe_freigeben() below, which then locks papers, templates and
    // saving until geladen() clears the flag.
    liest_ = true;
    lade_platz->loading();
    knoepfe_freigeben();
    struct Gelesen {
        QJsonObject rec;
        QString fehler;
    };
    // Takes the record and the error text together, because a failed read can still bring a
    // record, such as this computer's copy. geladen() handles both.
    read_newest<Gelesen>(this, lese_token_,
                         [] {
                             Gelesen g;
                             g.rec = bp::laden(true, &g.fehler);
                             return g;
                         },
                         [this](Gelesen g) { geladen(g.rec, g.fehler); });
}

// Puts the result of a read into the papers. An error is reported in the load slot, but a record
// that came with it is used all the same.
void BriefpapierDesignerDialog::geladen(const QJsonObject& rec, const QString& fehler)
{
    liest_ = false;
    if (fehler.isEmpty())
        lade_platz->done();
    else
        lade_platz->failed(quendal::tr("Das Briefpapier der Praxis konnte nicht geladen werden.") + QLatin1Char('\n')
                           + fehler);
    knoepfe_freigeben();
    const QString q = rec.value(QStringLiteral("quelle")).toString();
    if (q == QLatin1String("server"))
        quelle->setText(quendal::tr("Geladen: Briefpapier der Praxis (Server)"));
    else if (q == QLatin1String("lokal"))
        quelle->setText(quendal::tr("Geladen: Briefpapier von diesem Rechner (noch nicht auf dem Server)"));
    else
        quelle->setText(quendal::tr("Noch kein Briefpapier – Vorlage wählen oder mit KI beginnen"));
    // With nothing stored, the papers stay as they are instead of being overwritten with empty
    // parts.
    if (q != QLatin1String("leer"))
        record_setzen(rec);
    {
        // Blocked, because showing the stored setting is no change by the user. A record without
        // the key counts as ticked.
        const QSignalBlocker block(credit);
        credit->setChecked(rec.value(QStringLiteral("show_kalvoria_credit")).toBool(true));
    }
    // Has to follow record_setzen(), which sets the flag. The daten() handed to edit_ is likewise
    // read after the papers were filled: an editor writes HTML in its own form, so what it gives
    // back, not the stored text, is the state to compare later edits with.
    geaendert_ = false;
    // A copy of this computer only is not the practice's: all of it is new.
    if (q == QLatin1String("server"))
        edit_.open(bp::normalisieren(rec), daten());
    else
        edit_.open(bp::leer(), bp::leer());
}

// The common way into the papers. still_ silences the change signals of the three papers, then the
// flag is set once; a caller whose content is the stored state clears it afterwards. A part
// missing from the record empties its paper. The credit tick is not touched here, so callers that
// load a stored record set it themselves.
void BriefpapierDesignerDialog::record_setzen(const QJsonObject& record)
{
    still_ = true;
    const QStringList& teile = bp::TEILE();
    for (int i = 0; i < 3; ++i)
        editoren_[i]->html_setzen(record.value(teile.at(i)).toString());
    still_ = false;
    geaendert_ = true;
}

// The counterpart of record_setzen(). It starts from the empty record, then fills in the three
// papers in the order of bp::TEILE() and the credit tick.
QJsonObject BriefpapierDesignerDialog::daten() const
{
    QJsonObject rec = bp::leer();
    const QStringList& teile = bp::TEILE();
    for (int i = 0; i < 3; ++i)
        rec.insert(teile.at(i), editoren_[i]->html());
    rec.insert(QStringLiteral("show_kalvoria_credit"), credit->isChecked());
    return rec;
}

// Asks only when there is something to lose: unchanged or empty papers are replaced without a
// question.
bool BriefpapierDesignerDialog::ersetzen_erlaubt(const QString& titel, const QString& frage)
{
    if (!geaendert_ || bp::ist_leer(daten()))
        return true;
    return msg::ask(this, titel, frage);
}

// Builds the list anew from the practice data and the logo, and is called again whenever one of
// them changes. vorlagen_ and the list are replaced together, so the index kept in each item fits
// the array.
void BriefpapierDesignerDialog::vorlagen_bauen()
{
    vorlagen_ = bp::vorlagen(praxis_, logo_);
    // Remembered before clear(), so the user's row is still chosen after a rebuild. On the first
    // build it is -1, which the clamp below turns into row 0.
    const int vorher = vorlagen_liste->currentRow();
    vorlagen_liste->clear();
    for (int i = 0; i < vorlagen_.size(); ++i) {
        const QJsonObject v = vorlagen_.at(i).toObject();
        const QString name = v.value(QStringLiteral("name")).toString();
        const QString beschreibung = v.value(QStringLiteral("beschreibung")).toString();
        // The name in bold above its description in small grey, each in its own label.
        auto* item = new QListWidgetItem(vorlagen_liste);
        item->setToolTip(plain_tooltip(name + QLatin1Char('\n') + beschreibung));
        item->setData(Qt::UserRole, i);
        // The item has no text of its own, as the name is in the row widget; this gives the name
        // to screen readers.
        item->setData(Qt::AccessibleTextRole, name);
        auto* zeile = new QWidget;
        // Lets the list's highlight show through the row lying on top of it.
        zeile->setAttribute(Qt::WA_TranslucentBackground);
        auto* zl = new QVBoxLayout(zeile);
        zl->setContentsMargins(6, 4, 6, 4);
        zl->setSpacing(1);
        auto* titel = new ElidingLabel(name, zeile);
        titel->setObjectName(QStringLiteral("vorlage_name"));
        QFont f = titel->font();
        f.setBold(true);
        titel->setFont(f);
        zl->addWidget(titel);
        QLabel* text = klein_grau(beschreibung, zeile);
        // beschreibungen_faerben() looks the label up by this name.
        text->setObjectName(QStringLiteral("vorlage_beschreibung"));
        zl->addWidget(text);
        vorlagen_liste->setItemWidget(item, zeile);
    }
    // The highlighted template is the chosen one: the list shows its current
    // row as chosen, so "Vorlage übernehmen" takes what is seen.
    if (vorlagen_liste->count() > 0)
        vorlagen_liste->setCurrentRow(std::clamp(vorher, 0, vorlagen_liste->count() - 1));
    // Colours and heights come last, because both need the row widgets and the colours also need
    // the selection.
    beschreibungen_faerben(vorlagen_liste);
    vorlagen_hoehen();
}

// The description wraps, so a row's height depends on its width. A viewport of 240 with a spacing
// of 2 leaves 240 - 2 × 2 = 236 for the row, and the layout is asked how tall it gets at that
// width. At least 1 is used while the list has no width yet.
void BriefpapierDesignerDialog::vorlagen_hoehen()
{
    const int breite = std::max(1, vorlagen_liste->viewport()->width() - 2 * vorlagen_liste->spacing());
    for (int i = 0; i < vorlagen_liste->count(); ++i) {
        QListWidgetItem* item = vorlagen_liste->item(i);
        QWidget* zeile = vorlagen_liste->itemWidget(item);
        if (!zeile || !zeile->layout())
            continue;
        const int hoehe = zeile->layout()->totalHeightForWidth(breite);
        // Set only when it differs, because a new size lays the list out again, which can change
        // the viewport's width and lead back here.
        if (item->sizeHint() != QSize(breite, hoehe))
            item->setSizeHint(QSize(breite, hoehe));
    }
}

bool BriefpapierDesignerDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Put off until the resize has been dealt with, since new row heights would otherwise change
    // the list in the middle of its own layout. The event itself is passed on, so the list still
    // receives it.
    if (vorlagen_liste && watched == vorlagen_liste->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { vorlagen_hoehen(); });
    return QDialog::eventFilter(watched, event);
}

void BriefpapierDesignerDialog::vorlage_uebernehmen()
{
    QListWidgetItem* item = vorlagen_liste->currentItem();
    // The current item may be unselected; only a highlighted template is taken, so the user gets
    // what is seen as chosen.
    if (!item || !item->isSelected()) {
        msg::info(this, quendal::tr("Bitte zuerst eine Vorlage in der Liste wählen."), quendal::tr("Vorlage"));
        return;
    }
    if (!ersetzen_erlaubt(quendal::tr("Vorlage übernehmen"),
                          quendal::tr("Das aktuelle Briefpapier wird durch die Vorlage ersetzt. Fortfahren?")))
        return;
    record_setzen(vorlagen_.at(item->data(Qt::UserRole).toInt()).toObject());
    // Shows the header, where the new content is seen first, whichever paper was open.
    tabs->setCurrentIndex(0);
}

// Sets the logo for templates and AI drafts. The papers are not changed by it: the logo appears
// there once a template or draft is taken.
void BriefpapierDesignerDialog::logo_waehlen()
{
    const QString pfad = dialogs::open_file(this, quendal::tr("Logo auswählen"), QString(), kBildFilter);
    if (pfad.isEmpty())
        return;
    const QImage bild = bild_lesen(pfad);
    if (bild.isNull()) {
        msg::warning(this, quendal::tr("Das Bild konnte nicht gelesen werden."), quendal::tr("Logo"));
        return;
    }
    // Reached only with a readable image, so a failed choice keeps the former logo. From here on
    // the logo is held in the data URI and the file is no longer needed.
    logo_ = bp::bild_zu_data_uri(bild);
    logo_label->setText(QFileInfo(pfad).fileName());
    vorlagen_bauen();
    status->setText(quendal::tr("Logo gewählt – es wird in Vorlagen und KI-Entwürfe eingesetzt."));
}

void BriefpapierDesignerDialog::bild_einfuegen()
{
    const QString pfad = dialogs::open_file(this, quendal::tr("Bild auswählen"), QString(), kBildFilter);
    if (pfad.isEmpty())
        return;
    const QImage bild = bild_lesen(pfad);
    if (bild.isNull()) {
        msg::warning(this, quendal::tr("Das Bild konnte nicht gelesen werden."), quendal::tr("Bild"));
        return;
    }
    const QString uri = bp::bild_zu_data_uri(bild);
    QTextImageFormat f;
    f.setName(uri);
    // Limits the width to 200 and never enlarges: a picture 800 wide is shown at 200, one of 120
    // stays at 120. The height is left unset, so it follows in proportion.
    f.setWidth(std::min(200, bild.width()));
    PapierEditor* ed = aktueller_editor();
    ed->textCursor().insertImage(f);
    ed->setFocus();
    // The first picture put into a paper also becomes the logo if none was chosen, so templates
    // and drafts can use it. A chosen logo is not replaced.
    if (logo_.isEmpty()) {
        logo_ = uri;
        logo_label->setText(QFileInfo(pfad).fileName());
        vorlagen_bauen();
    }
}

void BriefpapierDesignerDialog::linie_einfuegen()
{
    const QColor farbe = dialogs::choose_color(this, QColor(Qt::black), quendal::tr("Farbe der Linie"));
    if (!farbe.isValid())
        return;
    PapierEditor* ed = aktueller_editor();
    QTextCursor c = ed->textCursor();
    c.insertHtml(bp::linie_html(farbe.name(), 1.5, 8));
    // The new paragraph puts the cursor below the line. `c` is a copy of the editor's cursor, so
    // it has to be set back for typing to go on there.
    c.insertBlock();
    ed->setTextCursor(c);
    ed->setFocus();
}

void BriefpapierDesignerDialog::spalten_einfuegen()
{
    QTextTableFormat f;
    // No border and no spacing, so the table only arranges its content and does not show in print.
    // 100 percent makes it as wide as the text area.
    f.setBorder(0);
    f.setBorderStyle(QTextFrameFormat::BorderStyle_None);
    f.setCellPadding(2);
    f.setCellSpacing(0);
    f.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    PapierEditor* ed = aktueller_editor();
    QTextCursor c = ed->textCursor();
    // Leaves the cursor in the first cell; handing it back to the editor lets the user start with
    // the left column.
    c.insertTable(1, 2, f);
    ed->setTextCursor(c);
    ed->setFocus();
}

void BriefpapierDesignerDialog::platzhalter_einfuegen()
{
    PapierEditor* ed = aktueller_editor();
    // Goes in as plain text at the cursor and takes on the format there. It is the page number's
    // placeholder; {{SEITEN}}, the number of pages, has to be typed by hand.
    ed->textCursor().insertText(QStringLiteral("{{SEITE}}"));
    ed->setFocus();
}

// Empties the paper in front and leaves the other two alone. clear() also drops the undo history,
// so the content does not come back with undo.
void BriefpapierDesignerDialog::bereich_leeren()
{
    aktueller_editor()->clear();
    geaendert_ = true;
}

// ---------------------------------------------------------------- AI

void BriefpapierDesignerDialog::ki_starten(const QString& meldung, KIArbeiter::Anfrage anfrage,
                                           std::function<void(const QJsonObject&)> weiter)
{
    // One request at a time: arbeiter_ is set from here until the answer is in. `weiter` receives
    // error records as well and has to check for them.
    if (arbeiter_) {
        msg::info(this, quendal::tr("Es läuft bereits eine KI-Anfrage. Bitte kurz warten."), quendal::tr("KI"));
        return;
    }
    status->setText(meldung);
    busy->setVisible(true);
    auto* arbeiter = new KIArbeiter(std::move(anfrage), this);
    arbeiter_ = arbeiter;
    // Connected before start(), so that the answer cannot be missed.
    connect(arbeiter, &KIArbeiter::fertig, this, [this, arbeiter, weiter](const QJsonObject& record) {
        busy->setVisible(false);
        // Deleted later and not at once, since this runs inside the worker object's own signal.
        arbeiter->deleteLater();
        // Cleared before `weiter`, which may open message boxes or dialogs and so take a while.
        // The request is over by then and must not hold up a new one.
        arbeiter_ = nullptr;
        weiter(record);
    });
    arbeiter->start();
}

void BriefpapierDesignerDialog::ki_einlesen()
{
    // Asked before the file dialog too, so the user does not pick a file only to be turned away by
    // ki_starten().
    if (arbeiter_) {
        msg::info(this, quendal::tr("Es läuft bereits eine KI-Anfrage. Bitte kurz warten."), quendal::tr("KI"));
        return;
    }
    const QString pfad = dialogs::open_file(
        this, quendal::tr("Bisheriges Briefpapier wählen"), QString(),
        QStringLiteral("Briefpapier (*.pdf *.jpg *.jpeg *.png *.heic *.webp *.tif *.tiff *.docx *.doc *.odt);;"
                       "Alle Dateien (*)"));
    if (pfad.isEmpty())
        return;
    // Copied on this thread; the request runs on a worker and must not read the dialog's members.
    const QString arzt = praxis_.value(QStringLiteral("arzt")).toString();
    ki_starten(quendal::tr("Die KI liest das Briefpapier ein (ca. 10–40 s) …"),
               [pfad, arzt] { return servcon::ai_letterhead_from_file(pfad, arzt); },
               [this](const QJsonObject& r) { eingelesen(r); });
}

// Takes over a read-in letterhead: error first, then the route and whether a logo was found, then
// the note, and only at the end the question about replacing. The papers can be edited while the
// request runs, so the question goes by their state now, not at the start.
void BriefpapierDesignerDialog::eingelesen(const QJsonObject& record)
{
    if (ist_fehler(record)) {
        status->clear();
        msg::warning(this, record.value(QStringLiteral("error")).toString(), quendal::tr("Briefpapier einlesen"));
        return;
    }
    status->setText(quendal::tr("Eingelesen über ") + route_text(record) +
                    (record.value(QStringLiteral("logo")).toBool() ? quendal::tr(", Logo übernommen")
                                                                    : quendal::tr(", kein Logo gefunden")) +
                    QLatin1Char('.'));
    const QString hinweis = record.value(QStringLiteral("note")).toString().trimmed();
    if (!hinweis.isEmpty())
        msg::info(this, hinweis, quendal::tr("Hinweis"));
    if (!ersetzen_erlaubt(quendal::tr("Briefpapier übernehmen"),
                          quendal::tr("Das aktuelle Briefpapier wird durch das eingelesene ersetzt. Fortfahren?")))
        return;
    record_setzen(record);
    tabs->setCurrentIndex(0);
}

void BriefpapierDesignerDialog::ki_entwerfen()
{
    if (arbeiter_) {
        msg::info(this, quendal::tr("Es läuft bereits eine KI-Anfrage. Bitte kurz warten."), quendal::tr("KI"));
        return;
    }
    EntwurfsDialog dlg(praxis_, this);
    if (dialogs::run_modal(&dlg) != QDialog::Accepted)
        return;
    // The answers are copied out of the dialog, which no longer exists when the worker uses them.
    const QString beschreibung = dlg.beschreibung();
    const int n = dlg.anzahl();
    const QString logo = logo_;
    const QString arzt = praxis_.value(QStringLiteral("arzt")).toString();
    ki_starten(quendal::tr("Die KI entwirft {0} Briefpapier(e) (ca. 15–60 s) …").replace(QStringLiteral("{0}"),
                                                                                          QString::number(n)),
               [beschreibung, n, logo, arzt] { return servcon::ai_letterhead_design(beschreibung, n, logo, arzt); },
               [this](const QJsonObject& r) { entworfen(r); });
}

// Offers the drafts for choice. With none in the answer the status line says 0 and no dialog
// opens. A chosen draft that is empty is treated like a cancel, so it cannot wipe the papers.
void BriefpapierDesignerDialog::entworfen(const QJsonObject& record)
{
    if (ist_fehler(record)) {
        status->clear();
        msg::warning(this, record.value(QStringLiteral("error")).toString(), quendal::tr("KI-Entwurf"));
        return;
    }
    const QJsonArray entwuerfe = record.value(QStringLiteral("designs")).toArray();
    status->setText(quendal::tr("{0} Entwürfe über {1}.")
                        .replace(QStringLiteral("{0}"), QString::number(entwuerfe.size()))
                        .replace(QStringLiteral("{1}"), route_text(record)));
    if (entwuerfe.isEmpty())
        return;
    EntwurfAuswahlDialog wahl(entwuerfe, this);
    if (dialogs::run_modal(&wahl) != QDialog::Accepted || wahl.gewaehlt().isEmpty())
        return;
    record_setzen(wahl.gewaehlt());
    tabs->setCurrentIndex(0);
}

// ---------------------------------------------------------------- preview, save, close

std::unique_ptr<QTextDocument> BriefpapierDesignerDialog::beispielbrief() const
{
    // Builds the letter for the preview in a document of its own. Only the header goes into its
    // text, as in a real letter; footer and follow-up header are handed to the printing through
    // daten() in vorschau_zeichnen().
    auto doc = std::make_unique<SafeTextDocument>();
    doc->setDefaultFont(papier_schrift());
    QTextCursor c(doc.get());
    c.insertHtml(editoren_[0]->html());
    QTextBlockFormat links;
    QTextBlockFormat rechts;
    rechts.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
    QTextCharFormat normal;
    QTextCharFormat dick;
    dick.setFontWeight(QFont::Bold);
    // Begins a new paragraph before writing, so the text does not run on in the header's last
    // line. Both formats are passed explicitly, because otherwise the paragraph would take over
    // the alignment and font the header ended with.
    auto absatz = [&](const QString& text, const QTextBlockFormat& block = QTextBlockFormat(),
                      const QTextCharFormat& zeichen = QTextCharFormat()) {
        c.insertBlock(block, zeichen);
        c.insertText(text, zeichen);
    };
    absatz(QString());
    absatz(quendal::tr("Frau"));
    absatz(QStringLiteral("Dr. med. Erika Beispiel"));
    absatz(QStringLiteral("Musterweg 1"));
    absatz(QStringLiteral("12345 Musterstadt"));
    absatz(QString());
    absatz(quendal::tr("[Datum]"), rechts);
    absatz(quendal::tr("Betreff: Beispielbrief zur Druckvorschau des Briefpapiers"), links, dick);
    absatz(quendal::tr("Sehr geehrte Frau Kollegin,"), links, normal);
    const QString fuell = QStringLiteral(
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et "
        "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
        "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore.");
    // Enough filler to carry the letter onto a second page, where the follow-up header and the
    // page numbers can be judged.
    for (int i = 0; i < 9; ++i)
        absatz(fuell);
    absatz(quendal::tr("Mit freundlichen kollegialen Grüßen"));
    absatz(QString());
    absatz(praxis_.value(QStringLiteral("arzt")).toString());
    return doc;
}

// Called back by the print preview to draw the pages. An exception must not travel through Qt's
// event handling, so it ends here in the log.
void BriefpapierDesignerDialog::vorschau_zeichnen(QPrinter* printer) const
{
    const std::unique_ptr<QTextDocument> brief = beispielbrief();
    try {
        bp::dokument_drucken(*brief, *printer, daten());
    } catch (const std::exception& e) {
        briefpapier_designer_log().error(QStringLiteral("Druckvorschau fehlgeschlagen: %1").arg(QString::fromUtf8(e.what())));
    }
}

void BriefpapierDesignerDialog::druckvorschau()
{
    // Lives in this function for as long as the preview runs. The callback builds the letter from
    // the papers as they are when it is called.
    QPrinter printer(QPrinter::HighResolution);
    dialogs::print_preview(this, &printer, quendal::tr("Druckvorschau – Beispielbrief mit Briefpapier"),
                           [this](QPrinter* p) { vorschau_zeichnen(p); });
}

// Saves in the background and ends in the callback below. The record is taken from the papers
// once, at the start, and that same state is sent and, if need be, kept on this computer; text
// typed afterwards is not in it.
void BriefpapierDesignerDialog::speichern()
{
    if (sichert_)
        return;
    const QJsonObject rec = daten();
    if (bp::ist_leer(rec) &&
        !msg::ask(this, quendal::tr("Speichern"), quendal::tr("Das Briefpapier ist leer. Trotzdem speichern?")))
        return;
    // The button says the save runs; the window stays usable meanwhile.
    sichert_ = true;
    // Comes only after the question about an empty letterhead, so declining it leaves the button
    // usable.
    knoepfe_freigeben();
    // Only the parts changed here go onto the letterhead as stored now: a
    // colleague's new footer stays.
    const auto html = [](const QJsonValue& v) {
        // Turns a part's HTML into its bare text, so that a reader gets words and not markup. The
        // credit setting below is no HTML and needs none of this.
        SafeTextDocument doc;
        doc.setHtml(v.toString());
        return doc.toPlainText();
    };
    edit_.describe({{QStringLiteral("header_html"), quendal::tr("Briefkopf"), html},
                    {QStringLiteral("footer_html"), quendal::tr("Fußzeile"), html},
                    {QStringLiteral("followup_html"), quendal::tr("Folgeseiten"), html},
                    {QStringLiteral("show_kalvoria_credit"), quendal::tr("„Erstellt mit {app}“ unter erzeugten PDFs")}});
    // The callback sorts the outcomes: Saved, Unchanged and Failed produce a result for melden(),
    // all others return before it and leave the designer open.
    edit_.save_async(this, rec, bp::letterhead_route(), {}, [this, rec](const edit::Outcome& out) {
        // Done first for every outcome, so the button comes back even when the branch below
        // returns early.
        sichert_ = false;
        knoepfe_freigeben();
        QJsonObject ergebnis;
        if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
            // This computer's copy is what the practice now holds.
            const QJsonObject stored = out.result == edit::Result::Saved ? bp::normalisieren(out.sent) : rec;
            QString why;
            // Whether the local copy worked is carried along in the result and does not undo the
            // save on the server.
            const bool local_ok = bp::lokal_speichern(stored, &why);
            // Unchanged, or settled by a read after a write without answer:
            // stored, though there is no reply of the write to show.
            const bool answered = out.result == edit::Result::Saved && !out.settled;
            // Without a reply of the write, an empty object with success and status 200 stands in,
            // so that gespeichert() reports the save as done.
            ergebnis = bp::gespeichert(answered ? out.reply : servcon::ApiReply{QJsonObject{}, true, 200}, local_ok, why);
        } else if (out.result == edit::Result::Failed) {
            // Not on the server: kept on this computer as before.
            QString why;
            // Keeps the user's own state, since nothing else holds it after a failed write.
            // melden() then decides by the result whether the designer stays open.
            const bool local_ok = bp::lokal_speichern(bp::normalisieren(rec), &why);
            ergebnis = bp::gespeichert(out.reply, local_ok, why);
        } else {
            if (out.result == edit::Result::Reload) {
                // The order matters: the papers and the tick take the stored record first, then
                // daten() reads them back as the new state to compare with, and the change flag,
                // set by record_setzen(), is cleared last.
                record_setzen(out.record);
                {
                    const QSignalBlocker block(credit);
                    credit->setChecked(out.record.value(QStringLiteral("show_kalvoria_credit")).toBool(true));
                }
                edit_.open(out.record, daten());
                geaendert_ = false;
            }
            if (out.result == edit::Result::Unknown) // may have arrived: said so
                msg::warning(this, out.reply.error(), quendal::tr("Warnung"));
            // Otherwise ("Abbrechen") the designer keeps what was made.
            return;
        }
        melden(ergebnis);
    });
}

// Ends a save in one of three ways. ok without server and without nur_lokal warns and stays open.
// Any other ok closes the designer, with a warning if lokal is false, so a record on the server
// but not on this computer still counts as saved. Without ok an error is shown and everything
// stays as it is.
void BriefpapierDesignerDialog::melden(const QJsonObject& ergebnis)
{
    const QString meldung = ergebnis.value(QStringLiteral("meldung")).toString();
    const bool server = ergebnis.value(QStringLiteral("server")).toBool();
    if (ergebnis.value(QStringLiteral("ok")).toBool() && !server
        && !ergebnis.value(QStringLiteral("nur_lokal")).toBool()) {
        // Only this workstation holds it, and the next load that reaches the
        // server replaces it: the designer stays open with its changes so
        // the user can save again once the server answers.
        msg::warning(this, meldung, quendal::tr("Nicht gespeichert"));
        return;
    }
    if (ergebnis.value(QStringLiteral("ok")).toBool()) {
        // A missing "lokal" counts as true, so only an explicit false brings the warning.
        if (ergebnis.value(QStringLiteral("lokal")).toBool(true))
            msg::info(this, meldung, quendal::tr("Gespeichert"));
        else
            msg::warning(this, meldung, quendal::tr("Gespeichert"));
        geaendert_ = false;
        // Closes directly with Accepted, the result on which install() tells the letter code that
        // something was saved.
        QDialog::done(QDialog::Accepted);
        return;
    }
    msg::critical(this, quendal::tr("Fehler"), meldung);
}

// Escape and the window's close button end up here as well as "Abbrechen", so unsaved changes are
// asked about on each of these ways out.
void BriefpapierDesignerDialog::reject()
{
    if (geaendert_ && !msg::ask(this, quendal::tr("Verwerfen"), quendal::tr("Änderungen am Briefpapier verwerfen?")))
        return;
    QDialog::reject();
}

namespace designer {

// Registers the designer with the letter code, which can then open it without knowing this class.
// Has to run before the first opening. Each call builds a new dialog, which reads the letterhead
// afresh, and true is returned only if it was closed after a save.
void install()
{
    letter::set_designer_opener([](QWidget* parent) {
        BriefpapierDesignerDialog dlg(parent);
        return dialogs::run_modal(&dlg) == QDialog::Accepted;
    });
}

} // namespace designer

} // namespace quendal
