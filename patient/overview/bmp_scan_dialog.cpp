/*
 * Takes the XML text a barcode scanner types, imports it for one patient and closes once the plan
 * was read. submit() checks the text and hands it to send(), whose worker does the import and,
 * when nothing usable was in it, the withdrawal. The answer part then chooses between a message, a
 * question and accept(). sending_ blocks a second send and closing in between, so the outcome is
 * told in this dialog. After acceptance the caller reads the answer from result_.
 */
#include "patient/overview/bmp_scan_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/confirmed_save.h"
#include "core/worker_keeper.h"
#include "patient/overview/overview_api.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

BmpScanDialog::BmpScanDialog(qint64 patnum, QWidget* parent) : unsaved::InputDialog(parent), patnum_(patnum)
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
    // Server texts land in this label, so markup in them stays visible text instead of being
    // rendered.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: #c9302c;"));
    message_->hide();
    v->addWidget(message_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The scanner may end with Enter; only the button sends.
    buttons->button(QDialogButtonBox::Ok)->setAutoDefault(false);
    // OK leads to submit(), not accept(): the dialog may close only after the server's answer.
    connect(buttons, &QDialogButtonBox::accepted, this, &BmpScanDialog::submit);
    // QDialog::reject is virtual, so this runs the override below and does nothing during a send.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
    text_->setFocus();
    watch_user_edits();
}

void BmpScanDialog::submit()
{
    if (sending_)
        return;
    const QString raw = text_->toPlainText().trimmed();
    // "<MP" may stand anywhere in the text, so characters typed in front of it do not fail the
    // check. Whether the XML is complete is not checked here.
    if (!raw.contains(QStringLiteral("<MP"))) {
        message_->setText(quendal::tr("Kein Medikationsplan erkannt (der Barcode beginnt mit <MP)."));
        message_->show();
        return;
    }
    message_->hide();
    send(raw, false);
}

void BmpScanDialog::reject()
{
    if (!sending_) // the send's answer decides first
        InputDialog::reject();
}

void BmpScanDialog::set_sending(bool on)
{
    // Set before the worker starts and cleared first thing in its answer; submit() and reject()
    // both look at it. The field turns read-only, so it keeps showing what was sent.
    sending_ = on;
    dialogs::set_buttons_busy(this, on);
    text_->setReadOnly(on);
}

namespace {

// A send and, when nothing was read from the plan, the withdrawal of the
// scan the server kept.
struct Sent {
    QJsonObject answer;
    // `removed` holds a real reply only when this is true, so it is tested first.
    bool removal_tried = false;
    servcon::ApiReply removed;
};

} // namespace

void BmpScanDialog::send(const QString& raw, bool force)
{
    set_sending(true);
    const qint64 patnum = patnum_;
    // The plan carries the patient's name and birth date: it is sent, never logged.
    WorkerKeeper::instance().run<Sent>(
        this,
        [patnum, raw, force] {
            // Works on copies of its inputs and touches no widget, because it runs on the worker;
            // the results travel back in Sent.
            Sent s;
            s.answer = servcon::import_bmp(patnum, raw, force);
            if (s.answer.contains(QStringLiteral("error")) || servcon::plan_was_read(s.answer))
                return s;
            // Nothing usable in the text: the scan the server kept is withdrawn
            // at once, so no plan without entries stands in the overview.
            if (const qint64 scan = servcon::imported_scan_id(s.answer)) {
                s.removal_tried = true;
                s.removed = servcon::remove_bmp(patnum, scan);
            }
            return s;
        },
        [this, raw, force](Sent s) {
            // Unlocked before any branch, because the question, a repeated send and accept() all
            // start from an idle dialog.
            set_sending(false);
            const QJsonObject& answer = s.answer;
            if (answer.contains(QStringLiteral("error"))) {
                if (answer.value(QStringLiteral("unknown")).toBool()) {
                    // It may have arrived: the overview, read again, shows it.
                    message_->setText(quendal::tr("Der Server hat nicht geantwortet. Ob der Medikationsplan angekommen "
                                                  "ist, ist unklar. Bitte sehen Sie in der Medikationsübersicht nach, "
                                                  "bevor Sie ihn noch einmal einlesen."));
                    message_->show();
                    Q_EMIT arrival_unclear();
                    return;
                }
                const QString error = json_text(answer.value(QStringLiteral("error")));
                // Asked only after the unforced send. Yes sends the same text with force on; if
                // that answer reports a mismatch too, it falls through to the plain message, so
                // the question cannot loop. No leaves the dialog open with its text.
                if (answer.value(QStringLiteral("mismatch")).toBool() && !force) {
                    if (msg::ask(this, quendal::tr("Anderer Patient?"),
                                 error + QStringLiteral("\n\n") + quendal::tr("Trotzdem übernehmen?")))
                        send(raw, true);
                    return;
                }
                message_->setText(error);
                message_->show();
                return;
            }
            // Same test as on the worker. When the answer named no scan number, removal_tried is
            // false and only the first sentence is shown.
            if (!servcon::plan_was_read(answer)) {
                QString text = quendal::tr("Im Medikationsplan wurden keine Medikamente erkannt. Bitte den Barcode "
                                           "erneut scannen.");
                if (s.removal_tried && s.removed.unknown()) {
                    text += QLatin1Char('\n') + quendal::tr("Ob der leere Plan aus der Übersicht entfernt wurde, ist "
                                                            "unklar. Bitte sehen Sie in der Medikationsübersicht nach.");
                    Q_EMIT arrival_unclear();
                } else if (s.removal_tried && s.removed.is_error()) {
                    text += QLatin1Char('\n') + quendal::tr("Der leere Plan konnte nicht aus der Übersicht entfernt "
                                                            "werden: {0}")
                                                    .replace(QStringLiteral("{0}"), s.removed.error());
                }
                message_->setText(text);
                message_->show();
                return;
            }
            // Stored before accept(), since the caller reads result_data() as soon as the modal
            // run ends.
            result_ = answer;
            if (answer.value(QStringLiteral("duplicate")).toBool())
                msg::info(this, quendal::tr("Dieser Plan war bereits eingelesen."), quendal::tr("Medikationsplan"));
            accept();
        });
}

} // namespace quendal
