/*
 * Shows a window that has a document or fax translated and displays the text with a status line.
 * start locks the button and sends the request on a worker, and apply unlocks it and fills in the
 * answer, with translation_status choosing the wording. The flag running_ spans the two, so one
 * window has at most one request under way. open_translation creates, shows and starts the window
 * in one go, and the viewer's button uses it.
 */
#include "archive/analysis/translate_dialog.h"

#include "archive/analysis/assist_api.h"
#include "core/i18n/i18n.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::assist {

// Turns an answer into one status line. An error takes precedence over all hints; if some text
// came along, the line points to the partial translation below it. Without an error the hints that
// apply are joined, and with none of them it reports that the translation is done.
QString translation_status(const QJsonValue& answer, bool* has_text)
{
    // Set before the first return, so the caller's flag is defined even for an answer that is no
    // object.
    if (has_text)
        *has_text = false;
    if (!answer.isObject())
        return quendal::tr("Unerwartete Antwort des Servers.");
    const QJsonObject a = answer.toObject();
    const bool text = !a.value(QStringLiteral("translation")).toString().isEmpty();
    if (has_text)
        *has_text = text;
    const QString error = a.value(QStringLiteral("error")).toString();
    if (!error.isEmpty())
        return text ? error + quendal::tr(" (Teilübersetzung unten)") : error;
    QStringList parts;
    const QString label = a.value(QStringLiteral("source_label")).toString();
    if (!label.isEmpty())
        parts << quendal::tr("Erkannte Ausgangssprache: %1").arg(label);
    const QString source = a.value(QStringLiteral("source_language")).toString();
    // Equal codes, such as "de" for both source and target, mean there was probably nothing to
    // translate. The empty check keeps two missing values from counting as equal.
    if (!source.isEmpty() && source == a.value(QStringLiteral("target")).toString())
        parts << quendal::tr("Der Text ist vermutlich schon in der Zielsprache.");
    if (a.value(QStringLiteral("truncated")).toBool())
        parts << quendal::tr("Das Dokument ist sehr lang: Übersetzt wurde nur der Anfang.");
    if (parts.isEmpty())
        return quendal::tr("Übersetzung fertig.");
    return parts.join(QStringLiteral("  ·  "));
}

TranslateDialog::TranslateDialog(QWidget* parent, const QString& filename, const QString& fax_id, const QString& title)
    : QDialog(parent), filename_(filename), fax_id_(fax_id)
{
    setModal(false);
    // The window deletes itself when closed, so a pointer returned by open_translation is valid
    // only until then.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title.isEmpty() ? quendal::tr("Übersetzung") : quendal::tr("Übersetzung – %1").arg(title));
    resize(720, 640);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(quendal::tr("Übersetzen ins"), this));
    language_ = new QComboBox(this);
    // The translated label is shown and the code kept as item data, which start reads back. The
    // first entry is selected by default, which makes German the initial target.
    for (const auto& [code, label] : languages())
        language_->addItem(quendal::tr(label), code);
    row->addWidget(language_, 1);
    translate_ = new QPushButton(quendal::tr("Übersetzen"), this);
    row->addWidget(translate_);
    layout->addLayout(row);
    status_ = new QLabel(this);
    // Server messages reach this label, and plain text keeps any markup in them from being
    // rendered.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setPlaceholderText(quendal::tr("Hier erscheint die Übersetzung."));
    layout->addWidget(text_, 1);
    notice_ = new QLabel(
        quendal::tr("Maschinelle Übersetzung durch die KI. Sie kann Fehler enthalten; maßgeblich ist das Original."), this);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: #c98a20; font-size: 11px;"));
    layout->addWidget(notice_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    copy_ = new QPushButton(quendal::tr("Kopieren"), this);
    // Stays disabled until a translation has arrived, so an empty box cannot overwrite the
    // clipboard.
    copy_->setEnabled(false);
    auto* close = new QPushButton(quendal::tr("Schließen"), this);
    buttons->addWidget(copy_);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(translate_, &QPushButton::clicked, this, &TranslateDialog::start);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(text_->toPlainText());
        status_->setText(quendal::tr("Übersetzung in die Zwischenablage kopiert."));
    });
}

void TranslateDialog::start()
{
    // Also covers calls from code, which the disabled button alone would not stop.
    if (running_)
        return;
    running_ = true;
    translate_->setEnabled(false);
    copy_->setEnabled(false);
    // Clears the old text first, so after a failed run no earlier translation stands beneath the
    // new status.
    text_->clear();
    status_->setText(quendal::tr("Übersetze … Lange Dokumente brauchen etwas Zeit."));
    const QString target = language_->currentData().toString();
    // The worker captures copies and not the window, which may be closed and deleted during a long
    // request. The empty first argument makes translate use the file name, or the fax id if there
    // is no file name.
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [file = filename_, fax = fax_id_, target] { return translate(QString(), file, fax, target); },
        [this](servcon::ApiReply reply) { apply(reply); });
}

// Ends the run that start began, whether it succeeded or not. The copy button is enabled only if
// text arrived; otherwise it stays off as start left it.
void TranslateDialog::apply(const servcon::ApiReply& reply)
{
    running_ = false;
    translate_->setEnabled(true);
    bool has_text = false;
    const QString status = translation_status(reply.value, &has_text);
    if (has_text) {
        text_->setPlainText(reply.object().value(QStringLiteral("translation")).toString());
        copy_->setEnabled(true);
    }
    const QString notice = reply.object().value(QStringLiteral("notice")).toString();
    // Without a notice from the server the label keeps its present text, which may come from an
    // earlier run.
    if (!notice.isEmpty())
        notice_->setText(notice);
    status_->setText(status);
    // Emitted last, so receivers find the text, buttons and status already updated. It is sent
    // after a failed translation too.
    Q_EMIT finished_translation();
}

// The request starts at once, with the language the constructor has preselected.
TranslateDialog* open_translation(QWidget* parent, const QString& filename, const QString& fax_id, const QString& title)
{
    auto* dialog = new TranslateDialog(parent, filename, fax_id, title);
    dialog->show();
    dialog->start();
    return dialog;
}

QPushButton* make_translate_button(QWidget* viewer, const QString& filename, const QString& style)
{
    auto* button = new QPushButton(quendal::tr("Übersetzen"), viewer);
    button->setToolTip(quendal::tr("Dokument maschinell übersetzen lassen (KI, standardmäßig ins Deutsche). "
                                   "Das Dokument bleibt unverändert."));
    button->setFixedHeight(28);
    button->setStyleSheet(style);
    // The viewer is held by a QPointer, so if it is gone the window opens without a parent. The
    // file name serves as the title as well.
    QObject::connect(button, &QPushButton::clicked, button, [viewer = QPointer<QWidget>(viewer), filename] {
        open_translation(viewer, filename, QString(), filename);
    });
    return button;
}

}  // namespace quendal::assist
