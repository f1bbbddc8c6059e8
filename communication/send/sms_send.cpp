/*
 * Runs the window that sends one SMS, with a form, a route line and a patient search in a pop-up.
 * Typing a recipient starts a search on a worker, the answer fills the pop-up with cards, and a
 * chosen card writes its number back into the field. Sending checks the number, locks the input,
 * posts on a worker and turns the outcome into a message. A search answer is dropped when its
 * token is old, and search and send answers are dropped when the window is gone.
 */
#include "communication/send/sms_send.h"

#include "communication/send/send_rules.h"
#include "communication/send/send_window.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/wheel_guard.h"
#include "core/ui/labels.h"
#include "core/session/connection_monitor.h"
#include "core/ui/load_slot.h"
#include "core/ui/send_hold.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace quendal::send {

namespace {

// The entries of "Dienst", in their order; the route follows the German text.
constexpr const char* kServices[] = {tr_noop("SMS"), tr_noop("SMS via Twilio"), tr_noop("SMS via SMSAPI")};

} // namespace

PatientCard::PatientCard(const QString& name, const QString& mobil, QWidget* parent)
    : QFrame(parent), mobil_(mobil)
{
    setFrameShape(QFrame::StyledPanel);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    auto* who = plain_label(name, this);
    QFont f = who->font();
    f.setBold(true);
    who->setFont(f);
    layout->addWidget(who);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* row = new QHBoxLayout();
    row->addWidget(plain_label(mobil, this), 1);
    auto* pick = new QPushButton(quendal::tr("Auswählen"), this);
    // Taking the focus here would pull it out of the field being typed in.
    pick->setFocusPolicy(Qt::NoFocus);
    row->addWidget(pick);
    layout->addLayout(row);
    connect(pick, &QPushButton::clicked, this, [this] { Q_EMIT chosen(mobil_); });
}

void PatientCard::mouseReleaseEvent(QMouseEvent* event)
{
    // The release arrives here even when the pointer was dragged off the card after the press; the
    // position test makes that a cancelled click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT chosen(mobil_);
    QFrame::mouseReleaseEvent(event);
}

SMSSend::SMSSend(const QString& mobil, QWidget* parent) : QWidget(parent)
{
    prepare_window(this, quendal::tr("{app} - SMS senden"));
    setMinimumWidth(800);
    setMaximumHeight(700);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(quendal::tr("SMS senden"), this));
    auto* form = new QFormLayout();
    to_ = new QLineEdit(mobil, this);
    to_->setPlaceholderText(quendal::tr("Empfänger eingeben..."));
    form->addRow(quendal::tr("An"), to_);
    service_ = new QComboBox(this);
    // The translated text is shown and the German text stays as item data; send() reads only the
    // data, so the route does not depend on the language. fromLatin1 suits these ASCII entries;
    // one with an umlaut would need fromUtf8.
    for (const char* s : kServices)
        service_->addItem(quendal::tr(s), QString::fromLatin1(s));
    form->addRow(quendal::tr("Dienst"), service_);
    route_ = new QLabel(this);
    route_->setTextFormat(Qt::PlainText);
    route_->setWordWrap(true);
    route_->hide();
    form->addRow(QString(), route_);
    message_ = new QPlainTextEdit(this);
    message_->setMinimumHeight(150);
    form->addRow(quendal::tr("Nachricht"), message_);
    layout->addLayout(form);
    send_ = new QPushButton(quendal::tr("Senden"), this);
    layout->addWidget(send_, 0, Qt::AlignRight);

    route_slot_ = new LoadSlot(this);
    // Four rows exist by now, so the slot goes in at index 3, between the route line and
    // "Nachricht".
    form->insertRow(form->rowCount() - 1, QString(), route_slot_);
    connect(route_slot_, &LoadSlot::retry, this, &SMSSend::load_route);
    // What failed to load is read again once the server is back.
    connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, this,
            [this](bool connected, bool) {
                if (connected && route_slot_->state() == LoadSlot::State::Failed)
                    load_route();
            });
    load_route();

    typed_.watch({to_, message_});
    // The button's state also depends on sending_, which the hold reads through this predicate, so
    // its update() has to follow each change of sending_.
    hold_ = new SendHold(send_, {to_, message_}, [this] { return !sending_; });
    unsaved::ask_before_close(this, [this] { return has_unsaved_input(); });
    guard_wheel(this);
    to_->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this] { focus_moved(); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive)
            hide_popup();
    });
    // textEdited reports only the user's typing, not setText(), so take() can fill in a number
    // without starting another search.
    connect(to_, &QLineEdit::textEdited, this, &SMSSend::text_edited);
    connect(send_, &QPushButton::clicked, this, &SMSSend::send);
}

// Hides the old line first, so that no outdated route stands beside the loading notice. Both
// outcomes, the line and the failure, end in routeShown.
void SMSSend::load_route()
{
    route_->hide();
    route_slot_->loading();
    read_newest<servcon::ApiReply>(
        this, route_token_, [] { return servcon::get_json(QStringLiteral("proxy/sms/status"), QString()); },
        [this](servcon::ApiReply answer) {
            // No answer: the route line stays hidden; the slot says why. A
            // server without the route (404) has nothing to say about it.
            if (!answer.ok && answer.http_status != 404) {
                route_slot_->failed(answer.error());
                Q_EMIT routeShown();
                return;
            }
            route_slot_->done();
            const RouteLine line = route_line(answer.ok ? answer.value : QJsonValue());
            route_->setText(line.text);
            route_->setVisible(line.visible);
            // The empty style sheet matters on a repeated read: it removes the orange left by an
            // earlier warning.
            route_->setStyleSheet(line.warning ? QStringLiteral("color: %1;").arg(QLatin1String(kWarningColour)) : QString());
            Q_EMIT routeShown();
        });
}

// The application's focus and state signals reach this window while QWidget's
// destructor takes its children away; by then it is no SMSSend any more.
SMSSend::~SMSSend()
{
    // Qt would cut these connections by itself only in QObject's destructor, which runs after the
    // children are gone.
    disconnect(qApp, nullptr, this, nullptr);
}

bool SMSSend::eventFilter(QObject* watched, QEvent* event)
{
    // A platform that activates the pop-up all the same: the typing goes on in "An".
    if (watched == popup_ && event->type() == QEvent::WindowActivate) {
        // Deferred to the event loop so that the activation under way finishes before it is
        // reversed; by then the pop-up may be hidden or the window gone, hence the new checks.
        QTimer::singleShot(0, this, [self = QPointer<SMSSend>(this)] {
            if (self && self->popup_ && self->popup_->isVisible()) {
                self->activateWindow();
                self->to_->setFocus();
            }
        });
    }
    // The pop-up stays on top and takes no focus, so it must not outlive the
    // typing it belongs to: else it hides "Dienst" and "Nachricht".
    if (watched == to_ && popup_ && popup_->isVisible()) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            hide_popup();
            // Consumed, so this Escape closes the pop-up and nothing else; once the pop-up is
            // hidden, the next one takes its normal way.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SMSSend::focus_moved()
{
    // Decided after the change, on the widget that has the focus then.
    QTimer::singleShot(0, this, [self = QPointer<SMSSend>(this)] {
        if (!self || !self->popup_ || !self->popup_->isVisible())
            return;
        QWidget* now = QApplication::focusWidget();
        if (now == self->to_ || (now && self->popup_->isAncestorOf(now)))
            return;
        // Nowhere: windows of the program are being switched; leaving the
        // program is caught by its state.
        if (!now)
            return;
        self->hide_popup();
    });
}

void SMSSend::hide_popup()
{
    // Done even without a pop-up: an answer still on its way must not refill the cards or emit
    // searchShown after the search was given up.
    search_token_.invalidate();
    if (popup_)
        popup_->hide();
}

void SMSSend::text_edited(const QString& text)
{
    // Counts the raw characters, blanks included: "Mü" hides the pop-up, "Mül" searches.
    if (text.size() < 3) {
        hide_popup();
        return;
    }
    if (!popup_) {
        popup_ = new QWidget(this);
        prepare_popup(popup_, true);
        popup_->installEventFilter(this);
        popup_->setFixedSize(520, 550);
        auto* outer = new QVBoxLayout(popup_);
        auto* title = heading(quendal::tr("Suchergebnisse"), popup_);
        outer->addWidget(title);
        count_ = plain_label(QString(), popup_);
        outer->addWidget(count_);
        auto* scroll = new QScrollArea(popup_);
        scroll->setWidgetResizable(true);
        scroll->setFocusPolicy(Qt::NoFocus);
        auto* inner = new QWidget(scroll);
        cards_ = new QVBoxLayout(inner);
        // This stretch stays the last layout item; show_hits() clears and inserts in front of it,
        // and it keeps a short list of cards at the top.
        cards_->addStretch();
        scroll->setWidget(inner);
        outer->addWidget(scroll, 1);
    }
    // Shown before the answer is there, so the cards of the previous search stay until show_hits()
    // replaces them.
    show_popup(popup_, to_);

    // Each edit that searches takes a new token: when "Müll" follows "Mül", a late answer to "Mül"
    // carries an old token and is dropped.
    const quint64 token = search_token_.next();
    const QString segment = encode_segment(text);
    QPointer<SMSSend> self(this);
    WorkerKeeper::instance().run<QJsonValue>(
        this, [segment] { return servcon::get_jsondata(QStringLiteral("pat"), segment); },
        [self, token](QJsonValue answer) {
            if (!self || !self->search_token_.is_current(token))
                return;
            self->show_hits(answer.toArray());
        });
}

void SMSSend::show_hits(const QJsonArray& hits)
{
    if (!popup_)
        return;
    // Stops at the stretch: with three cards the count is 4 and three items go. Deleting a layout
    // item does not delete its widget, so both are deleted. The cards die at once, so this must
    // not run from within a card's own chosen signal.
    while (cards_->count() > 1) {
        QLayoutItem* item = cards_->takeAt(0);
        delete item->widget();
        delete item;
    }
    if (hits.isEmpty()) {
        count_->setText(quendal::tr("Keine Ergebnisse gefunden"));
    } else {
        count_->setText((hits.size() == 1 ? quendal::tr("{0} Ergebnis") : quendal::tr("{0} Ergebnisse"))
                            .replace(QStringLiteral("{0}"), QString::number(hits.size())));
    }
    QWidget* inner = cards_->parentWidget();
    for (const QJsonValue& v : hits) {
        const QJsonObject p = v.toObject();
        const QString name = (text_of(p.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                              + text_of(p.value(QStringLiteral("name")))).trimmed();
        auto* card = new PatientCard(name, text_of(p.value(QStringLiteral("mobil"))), inner);
        connect(card, &PatientCard::chosen, this, &SMSSend::take);
        cards_->insertWidget(cards_->count() - 1, card);
        card->show();
    }
    Q_EMIT searchShown();
}

void SMSSend::take(const QString& mobil)
{
    to_->setText(mobil);
    hide_popup();
    to_->setFocus();
}

void SMSSend::send()
{
    // The disabled button is not enough, since send() is public and can be called directly.
    if (sending_ || hold_->held())
        return;
    hide_popup();
    const QString provider = provider_of(service_->currentData().toString());
    const std::optional<QString> digits = normalise_number(to_->text());
    if (!digits) {
        msg::info(this,
                  quendal::tr("Das Feld an muus eine Telefonnummer enthalten. Die Eingabe konnte nicht aufgelöst werden."),
                  quendal::tr("Fehler"));
        return;
    }
    const QJsonObject body{{QStringLiteral("to"), number_for(*digits, provider)},
                           {QStringLiteral("message"), message_->toPlainText()},
                           {QStringLiteral("provider"), provider},
                           {QStringLiteral("channel"), QStringLiteral("sms")}};
    // One send at a time, off the GUI thread: a second click sends nothing.
    sending_ = true;
    hold_->update();
    unsaved::hold_input(this, true); // what is sent is what is shown
    struct Sent {
        servcon::ApiReply reply;
        QString raised; // the text of a failure raised on the way
    };
    QPointer<SMSSend> self(this);
    WorkerKeeper::instance().run<Sent>(
        this,
        [body] {
            Sent out;
            // A failure is carried back as text, so the GUI part below runs for it too and
            // releases the input.
            try {
                out.reply = servcon::send_request("POST", QStringLiteral("proxy/sms"), body);
            } catch (const std::exception& e) {
                out.raised = QString::fromUtf8(e.what());
            }
            return out;
        },
        [self, provider](Sent sent) {
            if (!self)
                return;
            // The lock is undone before the outcome is told, so the text can be edited again after
            // a failure. answered() comes last because it may close the window.
            self->sending_ = false;
            self->hold_->update();
            unsaved::hold_input(self, false);
            self->answered(sent.reply, sent.raised, provider);
        });
}

// Tests the outcomes in a fixed order: a raised failure, an unknown outcome, a refused or
// unexpected status, then the body. The unknown case has to precede the status test, which could
// otherwise report it as a plain failure and leave the button free for a resend. In each branch
// sendFinished follows the message.
void SMSSend::answered(const servcon::ApiReply& answer, const QString& raised, const QString& provider)
{
    if (!raised.isEmpty()) {
        const QString text = provider == QLatin1String("smsapi") ? quendal::tr("Fehler: {0}")
                                                                 : quendal::tr("Fehler beim Senden: {0}");
        msg::error(this, QString(text).replace(QStringLiteral("{0}"), raised), quendal::tr("Fehler"));
        Q_EMIT sendFinished();
        return;
    }
    // The SMS may have gone out: the patient would get it twice from a blind resend.
    if (answer.unknown()) {
        hold_->hold();
        msg::warning(this, maybe_delivered_text(), quendal::tr("Fehler"));
        Q_EMIT sendFinished();
        return;
    }
    // The request layer's rule: only 200 and 201 count as an answer.
    if (!answer.ok || (answer.http_status != 200 && answer.http_status != 201)) {
        msg::error(this, quendal::tr("Keine Antwort vom Server."), quendal::tr("Fehler"));
        Q_EMIT sendFinished();
        return;
    }
    const QJsonObject reply = answer.object();
    // toBool() is true only for a JSON true; a missing key, 1 or "true" counts as a failure.
    if (reply.value(QStringLiteral("success")).toBool()) {
        msg::info(this, quendal::tr("Nachricht gesendet."), quendal::tr("Nachricht"));
        // Marks the text as sent before close(), which would otherwise ask about unsaved input.
        typed_.mark();
        Q_EMIT sendFinished();
        if (provider != QLatin1String("smsapi"))
            close();
        return;
    }
    // An answer without success is a failure, with the server's reason when it gives one.
    const QString error = text_of(reply.value(QStringLiteral("error")));
    msg::error(this, error.isEmpty() ? quendal::tr("Die SMS wurde nicht gesendet.") : quendal::tr("Fehler: \n") + error,
               quendal::tr("Fehler"));
    Q_EMIT sendFinished();
}

} // namespace quendal::send
