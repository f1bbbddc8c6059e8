#include "patient/overview/bmp_scan_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "patient/overview/overview_api.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

BmpScanDialog::BmpScanDialog(qint64 patnum, QWidget* parent) : QDialog(parent), patnum_(patnum)
{
    setWindowTitle(quendal::tr("Medikationsplan (BMP) einlesen"));
    setMinimumWidth(460);
    auto* v = new QVBoxLayout(this);
    auto* intro = new QLabel(quendal::tr("Cursor ins Feld setzen und den Barcode oben rechts auf dem "
                                         "Medikationsplan scannen. Der Plan wird als Quelle gespeichert, nicht als "
                                         "Verordnung."),
                             this);
    intro->setWordWrap(true);
    v->addWidget(intro);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("bmpText"));
    text_->setPlaceholderText(QStringLiteral("<MP v=\"028\" …"));
    text_->setTabChangesFocus(true);
    v->addWidget(text_);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("bmpMessage"));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: #c9302c;"));
    message_->hide();
    v->addWidget(message_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The scanner may end with Enter; only the button sends.
    buttons->button(QDialogButtonBox::Ok)->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &BmpScanDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
    text_->setFocus();
}

void BmpScanDialog::submit()
{
    const QString raw = text_->toPlainText().trimmed();
    if (!raw.contains(QStringLiteral("<MP"))) {
        message_->setText(quendal::tr("Kein Medikationsplan erkannt (der Barcode beginnt mit <MP)."));
        message_->show();
        return;
    }
    message_->hide();
    if (send(raw, false))
        accept();
}

bool BmpScanDialog::send(const QString& raw, bool force)
{
    // The plan carries the patient's name and birth date: it is sent, never logged.
    const QJsonObject answer = servcon::import_bmp(patnum_, raw, force);
    if (answer.contains(QStringLiteral("error"))) {
        const QString error = json_text(answer.value(QStringLiteral("error")));
        if (answer.value(QStringLiteral("mismatch")).toBool() && !force) {
            if (msg::ask(this, quendal::tr("Anderer Patient?"),
                         error + QStringLiteral("\n\n") + quendal::tr("Trotzdem übernehmen?")))
                return send(raw, true);
            return false;
        }
        message_->setText(error);
        message_->show();
        return false;
    }
    if (!servcon::plan_was_read(answer)) {
        // Nothing usable in the text: the scan the server kept is withdrawn
        // at once, so no plan without entries stands in the overview.
        QString text = quendal::tr("Im Medikationsplan wurden keine Medikamente erkannt. Bitte den Barcode erneut "
                                   "scannen.");
        if (const qint64 scan = servcon::imported_scan_id(answer)) {
            const servcon::ApiReply removed = servcon::remove_bmp(patnum_, scan);
            if (removed.is_error())
                text += QLatin1Char('\n') + quendal::tr("Der leere Plan konnte nicht aus der Übersicht entfernt werden: {0}")
                                                .replace(QStringLiteral("{0}"), removed.error());
        }
        message_->setText(text);
        message_->show();
        return false;
    }
    result_ = answer;
    if (answer.value(QStringLiteral("duplicate")).toBool())
        msg::info(this, quendal::tr("Dieser Plan war bereits eingelesen."), quendal::tr("Medikationsplan"));
    return true;
}

} // namespace quendal
