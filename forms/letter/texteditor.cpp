/*
 * Builds the letter editor: a tool bar, the dictation and AI panels, a load slot and an A4 sheet
 * that grows with its text. The letter lives in one document that is cleared and refilled but not
 * exchanged, and its modified flag is the sole record of unsaved input: loading a letterhead,
 * printing and filing as PDF reset it. The letterhead comes from the practice's record, else a
 * Word file, else placeholder lines. Printer and PDF output share drucke_auf, which falls back to
 * plain printing, and als_pdf empties the editor only after the finished file has been checked.
 */
#include "forms/letter/texteditor.h"

#include "archive/viewer/pdfdocument.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/wheel_guard.h"
#include "forms/dictation/diktat_panel.h"
#include "forms/icons/werkzeugsymbole.h"
#include "forms/letter/designer_seam.h"
#include "forms/letter/docx_import.h"
#include "forms/letterai/ki_panel.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/print/druck.h"
#include "forms/print/safe_text_document.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QImageReader>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

namespace quendal {

namespace bp = briefpapier;

namespace {

// Built on first use, so it does not depend on the order in which static objects are set up.
const Logger& texteditor_log()
{
    static const Logger logger("quendal.texteditor");
    return logger;
}

// The replacement print function, shared by every editor in the process. While it is empty,
// drucke_auf uses the letterhead printing of briefpapier.
TextEditorWidget::DruckFunktion& druck_funktion()
{
    static TextEditorWidget::DruckFunktion f;
    return f;
}

// The paper: fixed A4 width at the widget's logical resolution, the print
// margins as viewport margins, growing with its text instead of scrolling.
class PaperEdit : public QTextEdit {
public:
    explicit PaperEdit(QWidget* parent) : QTextEdit(parent) {}
    // Makes the protected setViewportMargins reachable for build_paper.
    void set_margins(int left, int top, int right, int bottom) { setViewportMargins(left, top, right, bottom); }

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override
    {
        // QTextEdit by itself refuses bare image data; without this the paste would never reach
        // insertFromMimeData.
        return source->hasImage() || QTextEdit::canInsertFromMimeData(source);
    }

    // Pasted images are registered with the letter when they arrive (the
    // letter never reads a file itself); a pasted page's local images are
    // read now, at the user's paste, and registered under their names.
    void insertFromMimeData(const QMimeData* source) override
    {
        // Image data that comes with HTML, as from a browser or word processor, is left to the
        // HTML branch, so its text is not lost.
        if (source->hasImage() && !source->hasHtml()) {
            const QImage image = qvariant_cast<QImage>(source->imageData());
            if (image.isNull())
                return;
            // The running number keeps names apart: reusing one would replace the earlier
            // picture's resource, and both places in the letter would show the new image.
            const QString name = QStringLiteral("eingefuegt-%1").arg(++pasted_);
            document()->addResource(QTextDocument::ImageResource, QUrl(name), image);
            // Caps the width at 600 pixels in proportion: 1200 x 800 is inserted as 600 x 400.
            textCursor().insertImage(image.width() > 600 ? image.scaledToWidth(600, Qt::SmoothTransformation) : image,
                                     name);
            return;
        }
        if (source->hasHtml()) {
            static const QRegularExpression img(QStringLiteral("<img\\b[^>]*?\\bsrc\\s*=\\s*[\"']([^\"']+)[\"']"),
                                                QRegularExpression::CaseInsensitiveOption);
            for (const QRegularExpressionMatch& m : img.globalMatch(source->html())) {
                const QString src = m.captured(1);
                const QUrl url(src);
                // Takes file URLs and bare absolute paths. A web address or a relative path leaves
                // path empty, and the image is passed over.
                const QString path = url.isLocalFile() ? url.toLocalFile() : (QDir::isAbsolutePath(src) ? src : QString());
                if (path.isEmpty())
                    continue;
                QImageReader reader(path);
                // Asks the header for the size before decoding, so an oversized picture is turned
                // down without being loaded.
                const QSize size = reader.size();
                if (!size.isValid() || size.width() > 8000 || size.height() > 8000)
                    continue;
                const QImage image = reader.read();
                // Registered under the same URL the HTML uses and before the base class inserts
                // that HTML, so the picture is there when the text is laid out.
                if (!image.isNull())
                    document()->addResource(QTextDocument::ImageResource, url, image);
            }
        }
        QTextEdit::insertFromMimeData(source);
    }

private:
    int pasted_ = 0;
};

// Rounds down to whole pixels: at 96 dpi, 210 mm is 793.7 and gives 793, 297 mm is 1122.5 and
// gives 1122.
int mm_px(double mm, double dpi)
{
    return int(mm * dpi / 25.4);
}

QString five_lines()
{
    // The two empty strings become an empty line above the ruled line and a line break after it,
    // so a cursor at the end stands on a fresh line below the rule.
    return QStringList{QStringLiteral("[Praxis/Klinik Name]"), QStringLiteral("[Straße und Hausnummer]"),
                       QStringLiteral("[PLZ Ort]"), QStringLiteral("[Telefon] | [E-Mail]"), QString(),
                       QString(42, QChar(0x2500)), QString()}
        .join(QLatin1Char('\n'));
}

// Word 97-2003 (an OLE compound file), also when renamed to .docx.
bool is_old_word(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened or is shorter than eight bytes counts as not old Word.
    return f.open(QIODevice::ReadOnly) && f.read(8) == QByteArray::fromHex("d0cf11e0a1b11ae1");
}

void load_error(QWidget* parent, const QString& error, const QString& details)
{
    msg::critical(parent, quendal::tr("Fehler beim Laden"),
                  quendal::tr("Briefkopf konnte nicht geladen werden:\n{0}\n\nDetails:\n{1}")
                      .replace(QStringLiteral("{0}"), error)
                      .replace(QStringLiteral("{1}"), details));
}

} // namespace

// ---------------------------------------------------------------- find and replace

SuchenErsetzenDialog::SuchenErsetzenDialog(QTextEdit* editor, QWidget* parent) : QDialog(parent), editor_(editor)
{
    setWindowTitle(quendal::tr("Suchen / Ersetzen"));
    // Not modal, so the letter can be edited while the dialog is open.
    setModal(false);
    auto* grid = new QGridLayout(this);
    such_feld = new QLineEdit(this);
    ersetz_feld = new QLineEdit(this);
    gross_klein = new QCheckBox(quendal::tr("Groß-/Kleinschreibung"), this);
    ganze_woerter = new QCheckBox(quendal::tr("Ganze Wörter"), this);
    grid->addWidget(new QLabel(quendal::tr("Suchen:"), this), 0, 0);
    grid->addWidget(such_feld, 0, 1);
    grid->addWidget(new QLabel(quendal::tr("Ersetzen:"), this), 1, 0);
    grid->addWidget(ersetz_feld, 1, 1);
    grid->addWidget(gross_klein, 2, 1);
    grid->addWidget(ganze_woerter, 3, 1);
    auto* buttons = new QHBoxLayout;
    auto* weiter = new QPushButton(quendal::tr("Weitersuchen"), this);
    auto* ersetzen_b = new QPushButton(quendal::tr("Ersetzen"), this);
    auto* alle = new QPushButton(quendal::tr("Alle ersetzen"), this);
    auto* schliessen = new QPushButton(quendal::tr("Schließen"), this);
    weiter->setObjectName(QStringLiteral("weitersuchen"));
    ersetzen_b->setObjectName(QStringLiteral("ersetzen"));
    alle->setObjectName(QStringLiteral("alle_ersetzen"));
    buttons->addWidget(weiter);
    buttons->addWidget(ersetzen_b);
    buttons->addWidget(alle);
    buttons->addStretch(1);
    buttons->addWidget(schliessen);
    grid->addLayout(buttons, 4, 0, 1, 2);
    connect(weiter, &QPushButton::clicked, this, [this] { weitersuchen(); });
    connect(ersetzen_b, &QPushButton::clicked, this, [this] { ersetzen(); });
    connect(alle, &QPushButton::clicked, this, [this] { alle_ersetzen(); });
    connect(schliessen, &QPushButton::clicked, this, &QDialog::close);
}

// Read afresh for each search, so a changed check box applies from the next click on.
QTextDocument::FindFlags SuchenErsetzenDialog::flags() const
{
    QTextDocument::FindFlags f;
    if (gross_klein->isChecked())
        f |= QTextDocument::FindCaseSensitively;
    if (ganze_woerter->isChecked())
        f |= QTextDocument::FindWholeWords;
    return f;
}

// Selects the next hit in the editor and returns whether there was one. Without a hit the editor's
// selection stays as it was.
bool SuchenErsetzenDialog::weitersuchen()
{
    const QString text = such_feld->text();
    if (text.isEmpty())
        return false;
    QTextDocument* doc = editor_->document();
    QTextCursor found = doc->find(text, editor_->textCursor(), flags());
    // Nothing between the cursor and the end: search once more from the top, so the search wraps
    // around and also finds a hit before the cursor.
    if (found.isNull())
        found = doc->find(text, QTextCursor(doc), flags());
    if (found.isNull())
        return false;
    editor_->setTextCursor(found);
    return true;
}

void SuchenErsetzenDialog::ersetzen()
{
    const QString text = such_feld->text();
    if (text.isEmpty())
        return;
    QTextCursor c = editor_->textCursor();
    // Replaces only a selection that equals the search text exactly; with anything else selected
    // the click just moves on to the next hit.
    if (c.hasSelection() && c.selectedText() == text) {
        c.insertText(ersetz_feld->text());
        // Puts the cursor behind the inserted text, so the search below continues after it and
        // does not find the replacement itself.
        editor_->setTextCursor(c);
    }
    weitersuchen();
}

int SuchenErsetzenDialog::alle_ersetzen()
{
    const QString text = such_feld->text();
    if (text.isEmpty())
        return 0;
    QTextDocument* doc = editor_->document();
    QTextCursor edit(doc);
    // Groups all replacements into one undo step; an edit block covers the whole document, not
    // just changes made through this cursor.
    edit.beginEditBlock();
    QTextCursor from(doc);
    int count = 0;
    for (;;) {
        QTextCursor found = doc->find(text, from, flags());
        if (found.isNull())
            break;
        found.insertText(ersetz_feld->text());
        // Continues behind the inserted text, so the loop ends even when the replacement contains
        // the search text: replacing "a" by "aa" in "aa" gives "aaaa" and a count of 2.
        from = found;
        ++count;
    }
    edit.endEditBlock();
    msg::info(this, quendal::tr("{0} Vorkommen ersetzt.").replace(QStringLiteral("{0}"), QString::number(count)),
              quendal::tr("Alle ersetzen"));
    return count;
}

// ---------------------------------------------------------------- editor

void TextEditorWidget::set_druck_funktion(DruckFunktion f)
{
    druck_funktion() = std::move(f);
}

TextEditorWidget::TextEditorWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The editor and its document come first: the dictation panel takes the editor, and
    // build_paper sets up both and relies on the editor being a PaperEdit.
    auto* paper = new PaperEdit(this);
    editor = paper;
    dokument = new SafeTextDocument(editor);
    editor->setDocument(dokument);
    editor->setAcceptRichText(true);

    werkzeugleiste = new QToolBar(quendal::tr("Formatierung"), this);
    werkzeugleiste->setIconSize(QSize(20, 20));
    build_toolbar();
    layout->addWidget(werkzeugleiste);

    // Both panels are built at once and start hidden; their tool-bar buttons only switch the
    // visibility, so diktat and ki exist from here on.
    diktat_panel = new QWidget(this);
    diktat_panel->setObjectName(QStringLiteral("diktat_panel"));
    diktat_panel->hide();
    layout->addWidget(diktat_panel);
    ki_panel = new QWidget(this);
    ki_panel->setObjectName(QStringLiteral("ki_panel"));
    ki_panel->hide();
    layout->addWidget(ki_panel);
    diktat = new DiktatPanel(diktat_panel, editor);
    ki = new KiBriefPanel(ki_panel, this);

    briefkopf_platz = new LoadSlot(this);
    briefkopf_platz->setObjectName(QStringLiteral("briefkopf_platz"));
    connect(briefkopf_platz, &LoadSlot::retry, this, [this] {
        // A letter nobody has touched since the last load is replaced without asking, since
        // loading a letterhead leaves the document unmodified.
        if (dokument->isModified()
            && !msg::ask(this, quendal::tr("Briefkopf neu laden"),
                         quendal::tr("Möchten Sie den aktuellen Inhalt löschen und den Briefkopf neu laden?")))
            return;
        briefkopf_einfuegen(true);
    });
    layout->addWidget(briefkopf_platz);
    auto* desk = new QScrollArea(this);
    build_paper(desk);
    layout->addWidget(desk, 1);

    guard_wheel(this);
    // Comes last because it uses the editor, the document and the load slot created above.
    briefkopf_einfuegen();
}

// The icon name doubles as the action's object name, and the label is the key by which aktion()
// finds it, so changing either breaks lookups by it.
QAction* TextEditorWidget::add_action(const QString& label, const char* icon)
{
    QAction* a = werkzeugleiste->addAction(werkzeug_symbol(QLatin1String(icon)), label);
    a->setObjectName(QLatin1String(icon));
    a->setToolTip(label);
    // The buttons show an icon without text, so the label is handed on as tool tip and as the name
    // that screen readers speak.
    if (auto* button = qobject_cast<QToolButton*>(werkzeugleiste->widgetForAction(a))) {
        button->setToolTip(label);
        button->setAccessibleName(label);
    }
    return a;
}

// Compares the whole text and returns the first match, or nullptr when no action has that label.
QAction* TextEditorWidget::aktion(const QString& label) const
{
    for (QAction* a : werkzeugleiste->actions())
        if (a->text() == label)
            return a;
    return nullptr;
}

// Actions appear in the order of the calls, so moving a block here moves its buttons.
void TextEditorWidget::build_toolbar()
{
    connect(add_action(QStringLiteral("Briefpapier-Designer"), "document-properties"), &QAction::triggered, this,
            [this] { designer_oeffnen(); });
    connect(add_action(QStringLiteral("Briefkopf neu laden"), "view-refresh"), &QAction::triggered, this,
            [this] { briefkopf_neu_laden(); });
    werkzeugleiste->addSeparator();
    QAction* print = add_action(QStringLiteral("Drucken"), "document-print");
    print->setShortcut(QKeySequence::Print);
    connect(print, &QAction::triggered, this, [this] { drucken(); });
    connect(add_action(QStringLiteral("PDF"), "application-pdf"), &QAction::triggered, this, [this] { als_pdf(); });
    werkzeugleiste->addSeparator();
    QAction* dictate = add_action(QStringLiteral("Diktieren"), "media-record");
    dictate->setCheckable(true);
    dictate->setStatusTip(QStringLiteral("Spracheingabe ein-/ausblenden"));
    // toggled also fires when code changes the checked state, so the panel's visibility follows
    // the button in both cases.
    connect(dictate, &QAction::toggled, this, [this](bool on) { diktat_panel->setVisible(on); });
    QAction* ai = add_action(QStringLiteral("KI Brief"), "applications-science");
    ai->setCheckable(true);
    ai->setStatusTip(QStringLiteral("KI-Briefassistent ein-/ausblenden"));
    connect(ai, &QAction::toggled, this, [this](bool on) { ki_panel->setVisible(on); });
    werkzeugleiste->addSeparator();
    QAction* undo = add_action(QStringLiteral("Rückgängig"), "edit-undo");
    undo->setShortcut(QKeySequence::Undo);
    connect(undo, &QAction::triggered, this, [this] { editor->undo(); });
    QAction* redo = add_action(QStringLiteral("Wiederholen"), "edit-redo");
    redo->setShortcut(QKeySequence::Redo);
    connect(redo, &QAction::triggered, this, [this] { editor->redo(); });
    werkzeugleiste->addSeparator();
    QAction* cut = add_action(QStringLiteral("Ausschneiden"), "edit-cut");
    cut->setShortcut(QKeySequence::Cut);
    connect(cut, &QAction::triggered, this, [this] { editor->cut(); });
    QAction* copy = add_action(QStringLiteral("Kopieren"), "edit-copy");
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, [this] { editor->copy(); });
    QAction* paste = add_action(QStringLiteral("Einfügen"), "edit-paste");
    paste->setShortcut(QKeySequence::Paste);
    connect(paste, &QAction::triggered, this, [this] { editor->paste(); });
    werkzeugleiste->addSeparator();
    QAction* find = add_action(QStringLiteral("Suchen/Ersetzen"), "edit-find");
    find->setShortcut(QKeySequence::Find);
    connect(find, &QAction::triggered, this, [this] { suchen_ersetzen(); });
    werkzeugleiste->addSeparator();

    schrift_liste = new QComboBox(werkzeugleiste);
    schrift_liste->setEditable(false);
    // The entry shows the translated name, while its data keeps the original family name, which is
    // what the handler applies. The font thus does not depend on the interface language.
    for (const char* family : {tr_noop("Standard"), tr_noop("Arial"), tr_noop("Calibri"), tr_noop("Times New Roman"),
                               tr_noop("Georgia"), tr_noop("Helvetica"), tr_noop("Courier New"), tr_noop("Consolas"),
                               tr_noop("Monospace")})
        schrift_liste->addItem(quendal::tr(family), QLatin1String(family));
    schrift_liste->setToolTip(quendal::tr("Schriftart"));
    schrift_liste->setAccessibleName(quendal::tr("Schriftart"));
    werkzeugleiste->addWidget(schrift_liste);
    // activated reports a choice made by the user, not an index set by code. "Standard" is no font
    // of its own and is resolved to the editor's family at the moment of choosing.
    connect(schrift_liste, &QComboBox::activated, this, [this](int index) {
        QTextCharFormat f;
        const QString family = schrift_liste->itemData(index).toString();
        f.setFontFamilies({family == QLatin1String("Standard") ? editor->font().family() : family});
        format_mischen(f);
    });
    groesse_feld = new QSpinBox(werkzeugleiste);
    groesse_feld->setRange(6, 96);
    // Set before the signal is connected, so building the tool bar formats nothing. The value
    // matches the 12-point font that build_paper gives the letter.
    groesse_feld->setValue(12);
    groesse_feld->setToolTip(quendal::tr("Schriftgröße"));
    groesse_feld->setAccessibleName(quendal::tr("Schriftgröße"));
    werkzeugleiste->addWidget(groesse_feld);
    connect(groesse_feld, &QSpinBox::valueChanged, this, [this](int size) {
        QTextCharFormat f;
        f.setFontPointSize(size);
        format_mischen(f);
    });

    QAction* bold = add_action(QStringLiteral("Fett"), "format-text-bold");
    bold->setCheckable(true);
    bold->setShortcut(QKeySequence::Bold);
    connect(bold, &QAction::toggled, this, [this](bool on) {
        // A format holding just one property: merging it changes the weight and leaves family,
        // size and colour of the text alone. The other format buttons work the same way.
        QTextCharFormat f;
        f.setFontWeight(on ? QFont::Bold : QFont::Normal);
        format_mischen(f);
    });
    QAction* italic = add_action(QStringLiteral("Kursiv"), "format-text-italic");
    italic->setCheckable(true);
    italic->setShortcut(QKeySequence::Italic);
    connect(italic, &QAction::toggled, this, [this](bool on) {
        QTextCharFormat f;
        f.setFontItalic(on);
        format_mischen(f);
    });
    QAction* underline = add_action(QStringLiteral("Unterstrichen"), "format-text-underline");
    underline->setCheckable(true);
    underline->setShortcut(QKeySequence::Underline);
    connect(underline, &QAction::toggled, this, [this](bool on) {
        QTextCharFormat f;
        f.setFontUnderline(on);
        format_mischen(f);
    });
    werkzeugleiste->addSeparator();
    connect(add_action(QStringLiteral("Textfarbe"), "format-stroke-color"), &QAction::triggered, this, [this] {
        const QColor c = dialogs::choose_color(this, Qt::black, quendal::tr("Textfarbe wählen"));
        // An invalid colour means none was chosen, and the text keeps its own.
        if (!c.isValid())
            return;
        QTextCharFormat f;
        f.setForeground(c);
        format_mischen(f);
    });
    connect(add_action(QStringLiteral("Markierung"), "format-fill-color"), &QAction::triggered, this, [this] {
        const QColor c = dialogs::choose_color(this, Qt::yellow, quendal::tr("Markierungsfarbe wählen"));
        if (!c.isValid())
            return;
        QTextCharFormat f;
        f.setBackground(c);
        format_mischen(f);
    });
    werkzeugleiste->addSeparator();
    // Runs parallel to labels below: entry i of both describes one button, so the order must
    // match. AlignAbsolute keeps left and right from being swapped in right-to-left paragraphs.
    const std::pair<const char*, Qt::Alignment> alignments[] = {
        {"format-justify-left", Qt::AlignLeft | Qt::AlignAbsolute},
        {"format-justify-center", Qt::AlignHCenter},
        {"format-justify-right", Qt::AlignRight | Qt::AlignAbsolute},
        {"format-justify-fill", Qt::AlignJustify},
    };
    const QString labels[] = {QStringLiteral("Linksbündig"), QStringLiteral("Zentriert"), QStringLiteral("Rechtsbündig"),
                              QStringLiteral("Blocksatz")};
    for (int i = 0; i < 4; ++i) {
        // Copied into the lambda by value, since the array is gone when the button is clicked.
        const Qt::Alignment a = alignments[i].second;
        connect(add_action(labels[i], alignments[i].first), &QAction::triggered, this,
                [this, a] { editor->setAlignment(a); });
    }
    werkzeugleiste->addSeparator();
    connect(add_action(QStringLiteral("Aufzählung"), "format-list-unordered"), &QAction::triggered, this,
            [this] { liste(QTextListFormat::ListDisc); });
    connect(add_action(QStringLiteral("Nummerierung"), "format-list-ordered"), &QAction::triggered, this,
            [this] { liste(QTextListFormat::ListDecimal); });
    connect(add_action(QStringLiteral("Einzug erhöhen"), "format-indent-more"), &QAction::triggered, this,
            [this] { einzug(1); });
    connect(add_action(QStringLiteral("Einzug verringern"), "format-indent-less"), &QAction::triggered, this,
            [this] { einzug(-1); });
}

void TextEditorWidget::build_paper(QScrollArea* desk)
{
    desk->setFrameShape(QFrame::NoFrame);
    desk->setWidgetResizable(true);
    desk->setObjectName(QStringLiteral("schreibtisch"));
    // The rules address the scroll area and its surface by object name, so the names set here must
    // match; a rule without them would colour the paper and other child widgets too.
    desk->setStyleSheet(QStringLiteral(
        "QScrollArea#schreibtisch, QWidget#schreibtisch_flaeche { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
        "stop:0 #e8e8e8, stop:1 #d4d4d4); }"
        "QScrollBar:vertical { width: 8px; background: transparent; }"
        "QScrollBar::handle:vertical { background: #b0b0b0; border-radius: 4px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"));
    auto* surface = new QWidget(desk);
    surface->setObjectName(QStringLiteral("schreibtisch_flaeche"));
    auto* around = new QVBoxLayout(surface);
    around->setContentsMargins(40, 40, 40, 40);
    // Centred and aligned to the top with its own height; the stretch below takes up what space is
    // left.
    around->addWidget(editor, 0, Qt::AlignHCenter | Qt::AlignTop);
    around->addStretch(1);
    desk->setWidget(surface);

    const double dpi = editor->logicalDpiX();
    auto* paper = static_cast<PaperEdit*>(editor);
    paper->setObjectName(QStringLiteral("papier"));
    paper->setFrameShape(QFrame::NoFrame);
    paper->setStyleSheet(QStringLiteral("QTextEdit#papier { background: white; color: black; "
                                        "border: 1px solid #d0d0d0; border-radius: 2px; }"));
    // The margins hold the paper's 1-pixel border: the text area is exactly
    // the wrap width, so right-aligned text is not cut at the edge.
    constexpr int border = 1;
    // Example at 96 dpi with side margins of 94 and 75 pixels: the sheet is 793 wide, less 2 for
    // the border, 93 and 74 leaves 624, the same as the wrap width 793 - 94 - 75 below.
    paper->set_margins(mm_px(bp::RAND_LINKS_MM, dpi) - border, mm_px(bp::RAND_OBEN_MM, dpi) - border,
                       mm_px(bp::RAND_RECHTS_MM, dpi) - border, mm_px(bp::RAND_UNTEN_MM, dpi) - border);
    paper->setFixedWidth(mm_px(210, dpi));
    paper->setMinimumHeight(mm_px(297, dpi));
    // The sheet itself does not scroll: fit_paper makes it taller, and the surrounding scroll area
    // moves it.
    paper->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    paper->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    paper->setLineWrapMode(QTextEdit::FixedPixelWidth);
    paper->setLineWrapColumnOrWidth(mm_px(210, dpi) - mm_px(bp::RAND_LINKS_MM, dpi) - mm_px(bp::RAND_RECHTS_MM, dpi));
    // The document's default margin would come on top of the viewport margins and narrow the text
    // inside the wrap width.
    dokument->setDocumentMargin(0);
    // Two thirds of an inch: 64 pixels at 96 dpi.
    editor->setTabStopDistance(editor->logicalDpiX() * 4.0 / 6.0);
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(12);
    editor->setFont(font);
    // Text without a font of its own takes the document's default font, also after the document
    // was cleared and refilled.
    dokument->setDefaultFont(font);

    auto* shadow = new QGraphicsDropShadowEffect(paper);
    shadow->setBlurRadius(25);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 60));
    paper->setGraphicsEffect(shadow);

    // Tied to the layout of this very document, so the letter must keep its document; reloading
    // the letterhead therefore clears and refills it.
    connect(dokument->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fit_paper(); });
}

// Sets the least height the sheet needs: the text height rounded up, both print margins and 4
// pixels to spare, but no less than one A4 page. Deleting text lets the sheet shrink again, down
// to that page.
void TextEditorWidget::fit_paper()
{
    const double dpi = editor->logicalDpiY();
    const int content = int(std::ceil(dokument->documentLayout()->documentSize().height())) +
                        mm_px(bp::RAND_OBEN_MM, dpi) + mm_px(bp::RAND_UNTEN_MM, dpi) + 4;
    editor->setMinimumHeight(std::max(mm_px(297, dpi), content));
}

void TextEditorWidget::format_mischen(const QTextCharFormat& format)
{
    QTextCursor c = editor->textCursor();
    // Without a selection the word at the cursor is formatted. c is a copy, so this selection does
    // not show in the editor.
    if (!c.hasSelection())
        c.select(QTextCursor::WordUnderCursor);
    c.mergeCharFormat(format);
    // Also sets the format for what is typed next, which matters where there is no word at the
    // cursor.
    editor->mergeCurrentCharFormat(format);
}

// Acts as a switch: inside a list either button takes the paragraph out of it, whatever the list's
// style; outside a list it starts one.
void TextEditorWidget::liste(QTextListFormat::Style style)
{
    QTextCursor c = editor->textCursor();
    if (QTextList* list = c.currentList()) {
        list->remove(c.block());
        // Read after the removal, when the block no longer belongs to the list. Taking it out
        // leaves it indented by the list's indent, hence the reset to 0.
        QTextBlockFormat bf = c.block().blockFormat();
        bf.setIndent(0);
        c.setBlockFormat(bf);
        return;
    }
    c.createList(style);
}

void TextEditorWidget::einzug(int schritt)
{
    QTextCursor c = editor->textCursor();
    QTextBlockFormat bf = c.blockFormat();
    // Stops at 0: a step of -1 at indent 0 changes nothing, while a step of 1 at indent 2 gives 3.
    bf.setIndent(std::max(0, bf.indent() + schritt));
    c.setBlockFormat(bf);
}

void TextEditorWidget::suchen_ersetzen()
{
    // Created on first use and kept, so the search text and options are still there after closing
    // and reopening.
    if (!such_dialog_)
        such_dialog_ = new SuchenErsetzenDialog(editor, this);
    such_dialog_->show();
    such_dialog_->raise();
    such_dialog_->activateWindow();
}

// ---------------------------------------------------------------- start header

void TextEditorWidget::briefkopf_einfuegen(bool neu)
{
    struct Gelesen {
        QJsonObject rec;
        QString fehler;
    };
    briefkopf_liest_ = true;
    // Locked until the result arrives, because the second lambda clears the editor and would
    // delete anything typed in between.
    editor->setReadOnly(true);
    briefkopf_platz->loading();
    read_newest<Gelesen>(this, briefkopf_token_,
                         [neu] {
                             Gelesen g;
                             try {
                                 g.rec = bp::laden(neu, &g.fehler);
                             } catch (const std::exception& e) {
                                 // After an exception rec stays empty, so briefkopf_setzen falls
                                 // back to the Word file or the placeholder lines.
                                 texteditor_log().error(
                                     QStringLiteral("Briefpapier nicht geladen: %1").arg(QString::fromUtf8(e.what())));
                             }
                             return g;
                         },
                         [this](Gelesen g) {
                             briefkopf_liest_ = false;
                             editor->setReadOnly(false);
                             // A failed read is reported in the slot, which offers the retry; the
                             // letter is still filled below, so the user can write in either case.
                             if (g.fehler.isEmpty())
                                 briefkopf_platz->done();
                             else
                                 briefkopf_platz->failed(
                                     quendal::tr("Das Briefpapier der Praxis konnte nicht geladen werden.")
                                     + QLatin1Char('\n') + g.fehler);
                             editor->clear();
                             briefkopf_setzen(g.rec);
                             // Has to come after the filling, which marks the document as
                             // modified; a letterhead alone is no unsaved input.
                             dokument->setModified(false);
                         });
}

// Tries three sources in turn: the record's header, the Word file, the placeholder lines. Each
// path ends with the cursor at the end, ready for typing. A header of nothing but white space
// counts as missing.
void TextEditorWidget::briefkopf_setzen(const QJsonObject& rec)
{
    const QString header = rec.value(QStringLiteral("header_html")).toString();
    if (!header.trimmed().isEmpty()) {
        dokument->setHtml(header);
        QTextCursor c(dokument);
        c.movePosition(QTextCursor::End);
        // What is typed next takes over the format at the end of the header, so this is the one to
        // look at. Only fully opaque pure white counts; a very light grey is left alone.
        const QTextCharFormat end = c.charFormat();
        if (end.hasProperty(QTextFormat::ForegroundBrush) && end.foreground().style() != Qt::NoBrush &&
            end.foreground().color().rgba() == qRgba(255, 255, 255, 255)) {
            // White text at the end would make what is typed next invisible.
            QTextCharFormat black;
            black.setForeground(QColor(Qt::black));
            // Blackens the text of the whole header, not just its end; mergeCharFormat leaves
            // fonts, sizes and weights as they are.
            QTextCursor all(dokument);
            all.select(QTextCursor::Document);
            all.mergeCharFormat(black);
            c.movePosition(QTextCursor::End);
        }
        editor->setTextCursor(c);
        QTextCharFormat current = c.charFormat();
        // Looks at the colour value without the brush style, so it also catches a white that the
        // check above passed over because the style was NoBrush. This changes the typing format
        // and not the header.
        if (current.foreground().color().rgba() == qRgba(255, 255, 255, 255)) {
            current.setForeground(QColor(Qt::black));
            editor->setCurrentCharFormat(current);
        }
        return;
    }

    const QString word = config::letterhead_file();
    const QFileInfo info(word);
    const QString suffix = info.suffix().toLower();
    // A path that is no file, or has another ending, leads to the placeholder lines without a
    // message.
    if (info.isFile() && (suffix == QLatin1String("docx") || suffix == QLatin1String("doc"))) {
        dokument->clear();
        // The content is checked as well as the ending: an old file renamed to .docx gets the hint
        // to save it anew, not an error about a broken package.
        if (suffix == QLatin1String("doc") || is_old_word(word)) {
            load_error(this, quendal::tr("Das alte Word-Format (.doc) kann nicht gelesen werden."),
                       quendal::tr("Bitte den Briefkopf als .docx speichern: {0}").replace(QStringLiteral("{0}"), word));
        } else {
            QTextCursor c(dokument);
            const docx::ImportResult r = docx::import_docx(word, c);
            if (r.ok) {
                // The import has left its cursor below the closing rule, which is where the letter
                // begins.
                editor->setTextCursor(c);
                return;
            }
            texteditor_log().error(QStringLiteral("Word-Briefkopf nicht geladen: %1 - %2").arg(r.error, r.details));
            load_error(this, r.error, r.details);
            // An import that failed part-way may have written something; it is removed before the
            // placeholder lines go in.
            dokument->clear();
        }
    }

    dokument->setPlainText(five_lines());
    QTextCursor c(dokument);
    c.movePosition(QTextCursor::End);
    editor->setTextCursor(c);
}

// Asks in every case, even when nothing was typed, unlike the retry in the load slot.
void TextEditorWidget::briefkopf_neu_laden()
{
    if (!msg::ask(this, quendal::tr("Briefkopf neu laden"),
                  quendal::tr("Möchten Sie den aktuellen Inhalt löschen und den Briefkopf neu laden?")))
        return;
    briefkopf_einfuegen();
}

void TextEditorWidget::designer_oeffnen()
{
    // False means there is no designer or it was closed without saving; the letterhead has not
    // changed then, and no question is asked.
    if (!letter::open_designer(this))
        return;
    if (!msg::ask(this, quendal::tr("Briefkopf aktualisieren"),
                  quendal::tr("Möchten Sie den neuen Briefkopf jetzt laden?")))
        return;
    briefkopf_einfuegen(true);
}

// ---------------------------------------------------------------- printing

void TextEditorWidget::drucke_auf(QPrinter* printer)
{
    QJsonObject rec;
    try {
        rec = bp::laden();
    } catch (const std::exception& e) {
        texteditor_log().error(QStringLiteral("Briefpapier nicht geladen: %1").arg(QString::fromUtf8(e.what())));
    }
    try {
        if (druck_funktion())
            druck_funktion()(*dokument, *printer, rec);
        else
            bp::dokument_drucken(*dokument, *printer, rec);
        // Leaves before the plain print at the end, which would otherwise put the letter out a
        // second time.
        return;
    } catch (const std::exception& e) {
        texteditor_log().error(QStringLiteral("Druck mit Briefpapier fehlgeschlagen: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        // The replacement function may throw something that is not a std::exception; that too must
        // end in the plain print.
        texteditor_log().error(QStringLiteral("Druck mit Briefpapier fehlgeschlagen"));
    }
    dokument->print(printer);
}

void TextEditorWidget::drucken()
{
    QPrinter printer(QPrinter::HighResolution);
    // The dialog helper calls back with the printer to draw on. Only a true result marks the
    // letter as done; otherwise it still counts as unsaved.
    if (dialogs::print(this, &printer, quendal::tr("Drucken"), [this](QPrinter* p) { drucke_auf(p); }))
        dokument->setModified(false);
}

bool TextEditorWidget::has_unsaved_input() const
{
    return dokument->isModified();
}

// Files the letter as PDF in the workplace's scan folder and returns true once the file is in
// place and the editor is empty. On a false return the text is still in the editor.
bool TextEditorWidget::als_pdf()
{
    if (dokument->toPlainText().trimmed().isEmpty()) {
        msg::info(this, quendal::tr("Es wurde noch nichts geschrieben."), quendal::tr("Nachricht"));
        return false;
    }
    // Shows the message and returns false, so a check can end the method in one statement.
    const auto no_folder = [this] {
        msg::warning(this, quendal::tr("Für diesen Arbeitsplatz ist kein beschreibbarer Scan-Ordner eingerichtet."),
                     quendal::tr("PDF"));
        return false;
    };
    const QJsonValue ws = servcon::get_jsondata(QStringLiteral("settings/system"), encode_segment(wsuuid::p()));
    const QString scanpath = json_text(ws.toObject().value(QStringLiteral("scanpath"))).trimmed();
    const QFileInfo folder(scanpath);
    // An answer that is no object gives an empty path and ends here. A relative path is refused
    // because it would depend on the program's working directory.
    if (scanpath.isEmpty() || !QDir::isAbsolutePath(scanpath) || !folder.isDir() || !folder.isWritable())
        return no_folder();
    const QString dir = QDir(scanpath).absolutePath();

    // Written under a hidden name, which the scan-folder watcher skips, and
    // renamed once complete: the watcher never uploads half a PDF.
    QTemporaryFile part(dir + QStringLiteral("/.brief-XXXXXX.pdf"));
    if (!part.open())
        return no_folder();
    // The real name, with the X characters filled in, is known only after open(). The handle is
    // then closed so that the printer can write to the file by its name.
    const QString part_path = part.fileName();
    part.close();

    {
        // The block ends the printer's life before the file is read back, so nothing is still
        // waiting to be written.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(part_path);
        drucke_auf(&printer);
    }

    const auto failed = [this] {
        msg::warning(this, quendal::tr("Das PDF konnte nicht geschrieben werden. Der Brief bleibt im Editor."),
                     quendal::tr("PDF"));
        return false;
    };
    // Stays empty when the file cannot be opened, and then goes through the same check as a
    // written one.
    QByteArray bytes;
    {
        QFile written(part_path);
        if (written.open(QIODevice::ReadOnly))
            bytes = written.readAll();
    }
    if (!is_valid_pdf(bytes)) {
        texteditor_log().error(QStringLiteral("Brief-PDF ungültig: %1").arg(part_path));
        return failed();
    }
    const QString stamp = clock().now().toString(QStringLiteral("HH-mm-ss"));
    QString target;
    // A second letter within the same second gets a number: 14-05-09.pdf, then 14-05-09-2.pdf, up
    // to -100. If no name can be had, the letter stays in the editor.
    for (int n = 1; n <= 100; ++n) {
        const QString name = n == 1 ? stamp : QStringLiteral("%1-%2").arg(stamp).arg(n);
        const QString candidate = dir + QLatin1Char('/') + name + QStringLiteral(".pdf");
        if (QFile::exists(candidate))
            continue;
        // QFile::rename never overwrites: a name taken meanwhile fails here.
        if (QFile::rename(part_path, candidate)) {
            target = candidate;
            break;
        }
    }
    if (target.isEmpty()) {
        texteditor_log().error(QStringLiteral("Brief-PDF nicht umbenannt: %1").arg(part_path));
        return failed();
    }
    // The file now has another name; the temporary object must no longer delete anything under the
    // old one.
    part.setAutoRemove(false);
    QFile final_file(target);
    // Read once more under its final name, because the next step deletes the only other copy of
    // the letter.
    if (!final_file.open(QIODevice::ReadOnly) || !is_valid_pdf(final_file.readAll()))
        return failed();
    editor->clear();
    // Clearing counts as a change, so the flag is reset afterwards. The letterhead is not loaded
    // again here; the editor stays empty.
    dokument->setModified(false);
    return true;
}

} // namespace quendal
