/*
 * Drives the window that sends one internal message. Opening starts load(), whose worker reads
 * fill the group list, the document and the addressee through take(). send() then lets plan_send()
 * find the sender's and recipients' ids on a worker, and post_all() posts one message for each
 * recipient on another. Workers get copies of the input and hand results back to callbacks, which
 * touch the widgets. ready_ and sending_ decide through hold_ whether "Absenden" is on, so
 * hold_->update() has to follow each change to them. key_ and keyed_input_ tie a repeated send to
 * the earlier one.
 */
#include "communication/send/mail_send.h"

#include "communication/send/send_rules.h"
#include "communication/send/send_window.h"
#include "core/ui/screen_fit.h"
#include "core/session/connection_monitor.h"
#include "core/ui/load_slot.h"
#include "core/ui/send_hold.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"
#include "core/viewer_open.h"
#include "core/wheel_guard.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quendal::send {

namespace {

// The position in this list is the number sent as the priority: "niedrig" is 0 and "sehr hoch" is
// 3. Reordering the entries would change what the sent numbers mean. The texts are translated when
// the box is filled.
constexpr const char* kPriorities[] = {tr_noop("niedrig"), tr_noop("normal"), tr_noop("hoch"), tr_noop("sehr hoch")};

// text_of() gives an empty text for an empty string, an array or an object, so none of these
// counts as an id. The number 0 does count, because its text is "0".
bool has_id(const QJsonObject& user)
{
    const QJsonValue id = user.value(QStringLiteral("id"));
    return !id.isNull() && !id.isUndefined() && !text_of(id).isEmpty();
}

// The user record of that name; a 404 (or no name) is no user, any other
// failure is the read's.
servcon::ApiReply user_named(const QString& name)
{
    // "An" may be empty when only a group is addressed. The 404 made here lets plan_send() treat
    // that like an unknown name and not like a failed read.
    if (name.isEmpty()) {
        servcon::ApiReply none;
        none.http_status = 404;
        return none;
    }
    return servcon::get_json(QStringLiteral("username"), encode_segment(name), servcon::Expect::Object);
}

// Keeps "the server does not know this user" apart from "the server could not be asked"; only the
// second stops a send with the read's own error text.
bool read_failed(const servcon::ApiReply& r)
{
    return !r.ok && r.http_status != 404;
}

} // namespace

// Carries the results of read_start() from the worker to take(). When error is set, the other
// fields may be only partly filled and take() uses none of them.
struct MailSend::Start {
    QJsonValue roles;
    QJsonObject document; // empty when there is none or the server does not know it
    QString answered_user; // the user name of the message's sender
    QString error;         // the failed read's text; empty when everything was read
};

// Runs on a worker and is static, so it works only with the values passed in. The reads go one
// after another, and the first failure returns at once with its text in error, skipping the rest.
MailSend::Start MailSend::read_start(const QString& filename, const QString& sender)
{
    Start s;
    // A 404 is the server's "none"; any other failure would leave a group,
    // the document or the addressee silently missing.
    const auto failed = [&s](const servcon::ApiReply& r) {
        if (r.ok || r.http_status == 404)
            return false;
        s.error = r.error();
        return true;
    };
    const servcon::ApiReply roles = servcon::get_json(QStringLiteral("roles"), QString());
    if (failed(roles))
        return s;
    s.roles = roles.value;
    if (!filename.isEmpty()) {
        const servcon::ApiReply doc =
            servcon::get_json(QStringLiteral("fileinfo"), encode_segment(filename), servcon::Expect::Object);
        if (failed(doc))
            return s;
        // After a 404 the document stays empty. take() then leaves file_ empty too, and the
        // message goes out without a file reference even though the window was opened with a file
        // name.
        if (doc.ok)
            s.document = doc.object();
    }
    if (!sender.isEmpty()) {
        const servcon::ApiReply who =
            servcon::get_json(QStringLiteral("userid"), encode_segment(sender), servcon::Expect::Object);
        if (failed(who))
            return s;
        // The answered message names its sender by id, but "An" holds a user name that plan_send()
        // looks up again, so the id is turned into the name here.
        s.answered_user = text_of(who.object().value(QStringLiteral("username")));
    }
    return s;
}

// Builds the form, prefills an answer and starts the first load. The order matters: subject and
// quoted text are set before typed_ watches the fields, and load() comes last because it already
// uses slot_ and hold_.
MailSend::MailSend(const QJsonObject& value, const QString& filename, QWidget* parent)
    : QWidget(parent), filename_(filename), answered_sender_(text_of(value.value(QStringLiteral("sender"))))
{
    prepare_window(this, quendal::tr("{app} - Interne Mail senden"));
    setFixedSize(fit_to_screen(QSize(800, 850), parent));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading(quendal::tr("Interne Nachricht senden"), this));
    form_ = new QFormLayout();
    auto* form = form_;
    from_ = new QLineEdit(config::user().value(QStringLiteral("username")).toString(), this);
    from_->setReadOnly(true);
    from_->setFocusPolicy(Qt::ClickFocus); // the window opens with the cursor in "An"
    form->addRow(quendal::tr("Von"), from_);
    to_ = new QLineEdit(this);
    to_->setPlaceholderText(quendal::tr("Benutzername eingeben..."));
    form->addRow(quendal::tr("An"), to_);
    role_ = new QComboBox(this);
    // Entry 0 stands for "no group". take() keeps it when it refills the list, and send() reads
    // index 0 as an empty role. The box stays disabled until the groups have been read.
    role_->addItem(QString::fromLatin1(kNoRole));
    role_->setEnabled(false);
    form->addRow(quendal::tr("An Gruppe"), role_);
    priority_ = new QComboBox(this);
    for (const char* p : kPriorities)
        priority_->addItem(quendal::tr(p));
    priority_->setCurrentIndex(0);
    form->addRow(quendal::tr("Priorität"), priority_);
    slot_ = new LoadSlot(this);
    form->addRow(QString(), slot_);
    subject_ = new QLineEdit(this);
    subject_->setPlaceholderText(quendal::tr("Betreff eingeben..."));
    form->addRow(quendal::tr("Betreff"), subject_);
    message_ = new QPlainTextEdit(this);
    message_->setPlaceholderText(quendal::tr("Ihre Nachricht..."));
    message_->setMinimumHeight(300);
    form->addRow(quendal::tr("Nachricht"), message_);
    layout->addLayout(form, 1);
    send_ = new QPushButton(quendal::tr("Absenden"), this);
    layout->addWidget(send_, 0, Qt::AlignRight);

    if (!value.isEmpty()) {
        subject_->setText(reply_subject(text_of(value.value(QStringLiteral("subject")))));
        message_->setPlainText(quoted_text(text_of(value.value(QStringLiteral("textbody")))));
    }

    typed_.watch({to_, subject_, message_});
    // The listed fields are those whose change lifts a hold after an unclear send. The lambda is
    // asked for the button's state, so it reads the members at that moment and not as they were
    // here.
    hold_ = new SendHold(send_, {to_, role_, subject_, message_}, [this] { return ready_ && !sending_; });
    unsaved::ask_before_close(this, [this] { return has_unsaved_input(); });
    guard_wheel(this);
    // Only typing searches: a name taken from the list does not open it again.
    connect(to_, &QLineEdit::textEdited, this, &MailSend::text_edited);
    connect(send_, &QPushButton::clicked, this, &MailSend::send);
    connect(slot_, &LoadSlot::retry, this, &MailSend::load);
    // What failed to load is read again once the server is back.
    connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, this,
            [this](bool connected, bool) {
                // Only a failed load is repeated. A finished one is left alone, so a short loss of
                // the connection does not refill the form.
                if (connected && slot_->state() == LoadSlot::State::Failed)
                    load();
            });
    load();
}

// Can be called again at any time after construction. ready_ is cleared before hold_->update(),
// because the update asks for it. The worker's lambda copies both strings and so reads no member
// of the window.
void MailSend::load()
{
    ready_ = false;
    hold_->update();
    slot_->loading();
    read_newest<Start>(
        this, load_token_, [filename = filename_, sender = answered_sender_] { return read_start(filename, sender); },
        [this](Start start) { take(start); });
}

// Takes over what read_start() found. After an error ready_ is still false from load(), so
// "Absenden" stays off until a later load succeeds.
void MailSend::take(const Start& start)
{
    if (!start.error.isEmpty()) {
        slot_->failed(start.error);
        Q_EMIT loadFinished();
        return;
    }
    // Noted before the fields are filled, because setting "An" below is itself a change. Only an
    // untouched form gets a new starting state at the end; marking one the user had typed into
    // would let it close without asking.
    const bool untouched = !typed_.changed();
    {
        // Filling the choice is no change of the input.
        const QSignalBlocker block(role_);
        // A reload rebuilds the list, so the chosen group is remembered by its text and looked up
        // again afterwards.
        const QString chosen = role_->currentText();
        while (role_->count() > 1)
            role_->removeItem(1);
        const auto add_role = [this](const QJsonValue& r) {
            if (r.isString() && !r.toString().isEmpty())
                role_->addItem(r.toString());
        };
        // The groups may come as an object or as an array. From an object only the values are
        // used, not its keys; anything that is neither gives no groups, and just the "no group"
        // entry remains.
        if (start.roles.isObject()) {
            for (const QJsonValue& r : start.roles.toObject())
                add_role(r);
        } else {
            for (const QJsonValue& r : start.roles.toArray())
                add_role(r);
        }
        // findText() gives -1 when the group is no longer listed; std::max turns that into 0, "no
        // group", instead of leaving the box without a selection.
        role_->setCurrentIndex(std::max(0, role_->findText(chosen)));
    }
    role_->setEnabled(true);
    document_ = start.document;
    // Cleared first, so that a reload which no longer finds the document does not leave the old
    // file name to be sent.
    file_.clear();
    if (!document_.isEmpty()) {
        file_ = text_of(document_.value(QStringLiteral("file")));
        if (file_.isEmpty())
            file_ = filename_;
        // The button is built once and kept over reloads. It goes right below the priority: that
        // is row 3 at first, so the new row is inserted at 4 and the load slot moves down to 5.
        if (!pdf_) {
            pdf_ = new QPushButton(quendal::tr("PDF anzeigen"), this);
            auto* row = new QHBoxLayout();
            row->addWidget(pdf_);
            row->addStretch();
            int at = -1;
            QFormLayout::ItemRole role;
            form_->getWidgetPosition(priority_, &at, &role);
            form_->insertRow(at + 1, QString(), row);
            connect(pdf_, &QPushButton::clicked, this, &MailSend::show_pdf);
        }
    }
    // What the user typed into "An" meanwhile stays.
    if (!start.answered_user.isEmpty() && to_->text().isEmpty())
        to_->setText(start.answered_user);
    if (untouched)
        typed_.mark();
    // Set before hold_->update(), which reads it, and before loadFinished(), so that listeners
    // already find the window ready.
    ready_ = true;
    slot_->done();
    hold_->update();
    Q_EMIT loadFinished();
}

// Does nothing without a document. This also covers a button left over from an earlier load after
// a reload found no document.
void MailSend::show_pdf()
{
    if (!file_.isEmpty())
        viewer::open_document(document_label(document_), file_);
}

// Takes the names from the buttons' "username" property and not from their labels, where each "&"
// is doubled. Before the first search there are no rows and the list is empty.
QStringList MailSend::listed_users() const
{
    QStringList names;
    if (!rows_)
        return names;
    for (int i = 0; i < rows_->count(); ++i) {
        QWidget* row = rows_->itemAt(i)->widget();
        if (auto* b = row ? row->findChild<QPushButton*>() : nullptr)
            names << b->property("username").toString();
    }
    return names;
}

// The token is made invalid as well, so the answer to a search still running is dropped and does
// not fill a closed pop-up or emit searchShown().
void MailSend::hide_popup()
{
    search_token_.invalidate();
    if (popup_)
        popup_->hide();
}

// Each edit starts a new search and shows the pop-up at once, before the answer is there. Emptying
// the field closes it. The pop-up is built at the first search and then reused.
void MailSend::text_edited(const QString& text)
{
    if (text.isEmpty()) {
        hide_popup();
        return;
    }
    if (!popup_) {
        popup_ = new QWidget(this);
        prepare_popup(popup_, false);
        popup_->setWindowTitle(quendal::tr("Benutzer suchen"));
        popup_->resize(420, 300);
        auto* outer = new QVBoxLayout(popup_);
        auto* scroll = new QScrollArea(popup_);
        scroll->setWidgetResizable(true);
        // The list and its buttons take no focus, so the user can go on typing in "An" while the
        // pop-up is open.
        scroll->setFocusPolicy(Qt::NoFocus);
        auto* inner = new QWidget(scroll);
        rows_ = new QVBoxLayout(inner);
        rows_->setAlignment(Qt::AlignTop);
        scroll->setWidget(inner);
        outer->addWidget(scroll);
    }
    show_popup(popup_, to_);

    // Answers can arrive out of order. If "Me" is answered after "Mei" was typed, its token is no
    // longer current and the late answer is dropped.
    const quint64 token = search_token_.next();
    const QString segment = encode_segment(text);
    QPointer<MailSend> self(this);
    WorkerKeeper::instance().run<QJsonValue>(
        this, [segment] { return servcon::get_jsondata(QStringLiteral("usr"), segment); },
        [self, token](QJsonValue answer) {
            if (!self || !self->search_token_.is_current(token))
                return;
            self->show_users(answer.toArray());
        });
}

// Replaces all rows with the newest answer. rows_ lies inside the pop-up, and popup_ turns null
// when that is destroyed, so it is checked before rows_ is used.
void MailSend::show_users(const QJsonArray& users)
{
    if (!popup_)
        return;
    // takeAt() hands over the layout item, and deleting that does not delete its widget. The
    // widget has to go first, as it is reached through the item.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* inner = rows_->parentWidget();
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const QString name = text_of(u.value(QStringLiteral("username")));
        auto* row = new QWidget(inner);
        row->setFixedHeight(45);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(4, 2, 4, 2);
        // A single "&" in a button text marks a shortcut letter and is not shown. "A&B" is
        // therefore set as "A&&B", while the property and the click handler keep the real name.
        auto* pick = new QPushButton(QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")), row);
        pick->setProperty("username", name);
        pick->setFocusPolicy(Qt::NoFocus);
        h->addWidget(pick);
        for (const char* key : {"prename", "name"}) {
            auto* l = new QLabel(text_of(u.value(QLatin1String(key))), row);
            // Without this a label guesses the format, and a name containing markup could be shown
            // as rich text.
            l->setTextFormat(Qt::PlainText);
            h->addWidget(l);
        }
        h->addStretch();
        connect(pick, &QPushButton::clicked, this, [this, name] { take(name); });
        rows_->addWidget(row);
        row->show();
    }
    Q_EMIT searchShown();
}

void MailSend::take(const QString& username)
{
    to_->setText(username);
    hide_popup();
    to_->setFocus();
}

void MailSend::not_sent(const QString& why)
{
    msg::error(this, quendal::tr("Die Nachricht wurde nicht gesendet:") + QLatin1Char('\n') + why, quendal::tr("Fehler"));
}

namespace {

// What the reads before sending found; `refusal` set when nothing is sent.
struct Plan {
    // The header cannot name this type, as it is local to this source file, so send() passes the
    // value to refused() as an int and refused() casts it back.
    enum class Refusal { None, ReadFailed, NoAddressee, NoText, NoOwnRecord, EmptyRole };
    Refusal refusal = Refusal::None;
    QString why; // the failed read's text
    QJsonValue sender;
    QList<QJsonValue> recipients;
};

// Runs on a worker and decides whether and to whom a message goes, without posting anything. The
// first reason found wins: a failed user read, then no addressee, no text, no own record, and last
// the group's members.
Plan plan_send(const QString& own_name, const QString& to, const QString& role, bool has_text)
{
    Plan plan;
    const servcon::ApiReply own_read = user_named(own_name);
    const servcon::ApiReply recipient_read = user_named(to);
    // A read that failed is no unknown user: it is said, nothing is sent.
    for (const servcon::ApiReply* r : {&own_read, &recipient_read})
        if (read_failed(*r)) {
            plan.refusal = Plan::Refusal::ReadFailed;
            plan.why = r->error();
            return plan;
        }
    const QJsonObject own = own_read.ok ? own_read.object() : QJsonObject();
    const QJsonObject recipient = recipient_read.ok ? recipient_read.object() : QJsonObject();
    // An unknown or empty name is refused only when no group is chosen. With a group, its members
    // alone become the recipients, and the name in "An" is not added.
    if (!has_id(recipient) && role.isEmpty()) {
        plan.refusal = Plan::Refusal::NoAddressee;
        return plan;
    }
    if (!has_text) {
        plan.refusal = Plan::Refusal::NoText;
        return plan;
    }
    // Without the own record the message would carry no sender.
    if (!has_id(own)) {
        plan.refusal = Plan::Refusal::NoOwnRecord;
        return plan;
    }
    plan.sender = own.value(QStringLiteral("id"));
    if (role.isEmpty()) {
        plan.recipients << recipient.value(QStringLiteral("id"));
        return plan;
    }
    const servcon::ApiReply members =
        servcon::get_json(QStringLiteral("usersrole"), encode_segment(role), servcon::Expect::Array);
    // Unlike the user reads above, a 404 counts as a failure here, because anything but a good
    // answer leaves nobody to send to.
    if (!members.ok) {
        plan.refusal = Plan::Refusal::ReadFailed;
        plan.why = members.error();
        return plan;
    }
    // Members without a usable id are skipped. If that leaves nobody, the send is refused as an
    // empty group.
    for (const QJsonValue& m : members.value.toArray())
        if (has_id(m.toObject()))
            plan.recipients << m.toObject().value(QStringLiteral("id"));
    if (plan.recipients.isEmpty())
        plan.refusal = Plan::Refusal::EmptyRole;
    return plan;
}

} // namespace

// sending_ has to change before hold_->update(), whose condition reads it.
void MailSend::set_sending(bool on)
{
    sending_ = on;
    hold_->update();
    // What is sent is what is shown: a send that closes the window takes
    // nothing typed meanwhile.
    unsaved::hold_input(this, on);
}

// Collects the input on the calling thread, checks it with plan_send() on a worker and goes on to
// post_all(). sendFinished() comes once for each send that gets past the first check while the
// window exists.
void MailSend::send()
{
    // The button is off in both cases, but send() is public and can be called without it.
    if (sending_ || hold_->held())
        return;
    const QString role = role_->currentIndex() > 0 ? role_->currentText() : QString();
    const bool has_text = !subject_->text().isEmpty() || !message_->toPlainText().isEmpty();
    InternalPost base;
    base.subject = subject_->text();
    base.text = message_->toPlainText();
    base.role = role;
    base.priority = priority_->currentIndex();
    base.file = file_;
    // The same input again (after a send without answer) goes with the same
    // key, so a server that knows the header stores it once.
    const QJsonObject input{{QStringLiteral("to"), to_->text().trimmed()},
                            {QStringLiteral("role"), role},
                            {QStringLiteral("priority"), base.priority},
                            {QStringLiteral("subject"), base.subject},
                            {QStringLiteral("text"), base.text},
                            {QStringLiteral("file"), base.file}};
    // Any difference makes a new key, even the priority alone. A refused plan leaves the key in
    // place; only a send that closes the window clears it.
    if (key_.isEmpty() || keyed_input_ != input) {
        key_ = servcon::new_idempotency_key();
        keyed_input_ = input;
    }
    set_sending(true);
    QPointer<MailSend> self(this);
    WorkerKeeper::instance().run<Plan>(
        this, [own = from_->text(), to = to_->text().trimmed(), role, has_text] { return plan_send(own, to, role, has_text); },
        [self, base](Plan plan) {
            // If the window is gone by now, the plan is dropped and nothing is posted.
            if (!self)
                return;
            if (plan.refusal != Plan::Refusal::None) {
                self->set_sending(false);
                self->refused(int(plan.refusal), plan.why);
                Q_EMIT self->sendFinished();
                return;
            }
            // sending_ stays on from the plan through the posts, so no second send can start
            // between the two jobs; the answer callback of post_all() turns it off.
            self->post_all(base, plan.sender, plan.recipients);
        });
}

void MailSend::refused(int refusal, const QString& why)
{
    switch (Plan::Refusal(refusal)) {
    case Plan::Refusal::ReadFailed:
        not_sent(why);
        break;
    case Plan::Refusal::NoAddressee:
        msg::info(this, quendal::tr("Sie müssen einen Adressaten angebben!"), quendal::tr("Formularfehler"));
        break;
    case Plan::Refusal::NoText:
        msg::info(this, quendal::tr("Sie müssen eine  Nachricht eingeben!"), quendal::tr("Formularfehler"));
        break;
    case Plan::Refusal::NoOwnRecord:
        msg::error(this, quendal::tr("Ihr Benutzerkonto konnte nicht gelesen werden. Die Nachricht wurde nicht gesendet."),
                   quendal::tr("Fehler"));
        break;
    case Plan::Refusal::EmptyRole:
        msg::error(this, quendal::tr("Die Gruppe hat keine Mitglieder. Die Nachricht wurde nicht gesendet."),
                   quendal::tr("Fehler"));
        break;
    case Plan::Refusal::None:
        break;
    }
}

// Builds all messages first and then posts them one after another in a single job. A failed post
// does not stop the later ones, so the answers come back one per recipient and in the same order.
void MailSend::post_all(const InternalPost& base, const QJsonValue& sender, const QList<QJsonValue>& recipients)
{
    QList<QJsonObject> messages;
    for (const QJsonValue& id : recipients) {
        InternalPost one = base;
        one.sender = sender;
        one.recipient = id;
        messages << internal_message(one);
    }
    QPointer<MailSend> self(this);
    WorkerKeeper::instance().run<QList<servcon::ApiReply>>(
        this,
        [messages, key = key_] {
            QList<servcon::ApiReply> out;
            for (const QJsonObject& m : messages) {
                // One key per recipient: each message is its own creation; a
                // post without answer is looked for in the sent messages.
                const edit::Created made =
                    post_internal(m, key + QLatin1Char('-') + text_of(m.value(QStringLiteral("recipient"))));
                servcon::ApiReply reply = made.reply;
                // post_internal() has searched the sent messages and not found this one. The
                // unclear answer is replaced by a definite text, so that the callback reports a
                // failure instead of holding the button.
                if (made.result == edit::CreateResult::Refused && reply.unknown()) // looked for, not there
                    reply = edit::reply_saying(servcon::ApiReply{}, not_delivered_text());
                out << reply;
            }
            return out;
        },
        [self](QList<servcon::ApiReply> answers) {
            if (!self)
                return;
            self->set_sending(false);
            // Both can be true at once. With answers ok, ok and unknown the window stays open with
            // the button held; with ok and a refusal the refusal is shown and the window still
            // closes.
            bool sent = false;
            bool unknown = false;
            for (const servcon::ApiReply& out : std::as_const(answers)) {
                if (out.ok) {
                    sent = true;
                } else if (out.unknown()) {
                    unknown = true;
                } else {
                    // A refusal's own text; otherwise the request layer's (a
                    // page that was not the server's).
                    msg::info(self,
                              quendal::tr("Fehler: \n") +
                                  (out.http_status >= 400 && !out.raw.isEmpty() ? QString::fromUtf8(out.raw) : out.error()),
                              quendal::tr("Formularfehler"));
                }
            }
            // It may have arrived: said so, never sent again on its own, and
            // no click sends it again before the input changed.
            if (unknown) {
                self->hold_->hold();
                msg::warning(self, maybe_delivered_text(), quendal::tr("Fehler"));
            }
            Q_EMIT self->sendFinished();
            // A send whose arrival stayed unclear for anyone keeps the
            // window and its text.
            if (sent && !unknown) {
                // Marking comes before close(), because closing asks about unsaved input and would
                // otherwise ask about text that has just been sent.
                self->key_.clear();
                self->typed_.mark();
                self->close();
            }
        });
}

} // namespace quendal::send
