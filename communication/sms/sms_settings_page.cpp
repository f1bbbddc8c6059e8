/*
 * Builds the SMS settings page and keeps it in step with the last status read from the server. The
 * constructor lays out three groups and starts the first status request. Its answer goes through
 * show_status, which stores it in status_ and derives the rows, the note, the offer and the button
 * states from it. Ordering, cancelling and the test SMS follow one path: check, ask the user, run
 * the request on a worker, evaluate the answer in a callback, and read the status again after a
 * success. Flags such as ordering_ and testing_ must be set before the matching update method is
 * called.
 */
#include "communication/sms/sms_settings_page.h"

#include "communication/send/send_rules.h"
#include "communication/sms/sms_service.h"
#include "core/text_limit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/settings_host.h"
#include "core/time/datetime.h"
#include "core/ui/send_hold.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace quendal {

namespace {

const char* const kGreen = "#2e7d32";
const char* const kAmber = "#d97706";

// Plain text format keeps markup characters in server texts literal, which matters for the note
// under the rows. The parent owns the label.
QLabel* grey(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
    return l;
}

QLabel* result_line(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

// A null colour removes the style sheet, so an earlier success or warning colour does not stay on
// the label.
void set_result(QLabel* l, const QString& text, const char* color)
{
    l->setText(text);
    l->setStyleSheet(color ? QStringLiteral("color: %1;").arg(QLatin1String(color)) : QString());
}

// Lets the page accept a field as number or as text: 49 and "49" both give "49", and 7.5 gives
// "7.5". Missing values, null, booleans, arrays and objects give an empty string, which callers
// treat as not given.
QString text_of(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // A whole number is printed through an integer because QString::number(double) switches to
        // exponent form for large values: 1234567 would come out as "1.23457e+06".
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    return v.toString();
}

// A limit that is given and not zero.
bool has_limit(const QJsonValue& v)
{
    // Missing, unreadable, zero and negative values all count as no limit; a numeric text such as
    // "500" counts as one.
    const auto n = sms::number_of(v);
    return n && *n > 0;
}

// `error`, else `detail`, else `fallback`, else "unbekannter Fehler".
QString reason_of(const servcon::ApiReply& reply, const char* fallback_key = nullptr)
{
    const QJsonObject o = reply.object();
    QStringList keys{QStringLiteral("error"), QStringLiteral("detail")};
    // With a fallback key the list is `error`, then that key; the test SMS passes "message" this
    // way.
    if (fallback_key)
        keys = {QStringLiteral("error"), QLatin1String(fallback_key)};
    // The first key with a non-empty text wins, so an empty `error` does not hide the next key.
    for (const QString& key : keys) {
        const QString t = text_of(o.value(key));
        if (!t.isEmpty())
            return t;
    }
    return quendal::tr("unbekannter Fehler");
}

// The three routes that can send. An empty provider, as before the first status or after a failed
// request, is not set up, which keeps the test SMS disabled.
bool provider_set(const QString& provider)
{
    return provider == QLatin1String("quendal") || provider == QLatin1String("smsapi") || provider == QLatin1String("twilio");
}

} // namespace

// These strings are the keys of rows_ and row_names_, and their order is the order on screen. The
// constructor pairs them with its labels by index, so both lists must be changed together.
QStringList SmsSettingsWidget::row_names()
{
    return {QStringLiteral("route"), QStringLiteral("sender"), QStringLiteral("price"),
            QStringLiteral("month"), QStringLiteral("today"),  QStringLiteral("countries")};
}

SmsSettingsWidget::SmsSettingsWidget(QWidget* parent, const QVariantMap&) : QWidget(parent)
{
    // Read once when the page is built; a role that changes later has no effect on an open page. A
    // missing role gives an empty text and so no admin rights.
    admin_ = config::user().value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin");
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("SMS"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(title);
    column->addWidget(grey(quendal::tr("SMS nutzen Erinnerungen an Patienten, die Online-Rezeption (Bestätigungscodes, "
                                       "Antworten), Formular-Links und das Fenster „SMS senden“."),
                           this));

    // Versand
    auto* route_group = new QGroupBox(quendal::tr("Versand"), this);
    auto* route = new QVBoxLayout(route_group);
    auto* grid = new QGridLayout;
    const QStringList labels{quendal::tr("Weg:"),   quendal::tr("Absender:"), quendal::tr("Preis:"),
                             quendal::tr("Diesen Monat:"), quendal::tr("Heute:"), quendal::tr("Länder:")};
    const QStringList names = row_names();
    for (int i = 0; i < names.size(); ++i) {
        auto* name = new QLabel(labels.at(i), route_group);
        auto* value = new QLabel(route_group);
        value->setTextFormat(Qt::PlainText);
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(name, i, 0, Qt::AlignTop);
        grid->addWidget(value, i, 1);
        // Name and value start hidden and appear when set_row gets a text for them, so no bare
        // captions show while the first status is loading.
        name->hide();
        value->hide();
        rows_.insert(names.at(i), value);
        row_names_.insert(names.at(i), name);
    }
    grid->setColumnStretch(1, 1);
    route->addLayout(grid);
    note_ = grey(QString(), route_group);
    route->addWidget(note_);
    auto* route_buttons = new QHBoxLayout;
    cancel_ = new QPushButton(quendal::tr("SMS abbestellen"), route_group);
    cancel_->hide();
    refresh_ = new QPushButton(quendal::tr("Aktualisieren"), route_group);
    route_buttons->addWidget(cancel_);
    route_buttons->addStretch(1);
    route_buttons->addWidget(refresh_);
    route->addLayout(route_buttons);
    connect(cancel_, &QPushButton::clicked, this, &SmsSettingsWidget::cancel_service);
    // The lambda is needed: clicked carries a checked flag, which in a direct connection would
    // arrive as force = false and ask for the status without a refresh.
    connect(refresh_, &QPushButton::clicked, this, [this] { refresh(true); });
    column->addWidget(route_group);

    // Ordering the maker's service
    order_group_ = new QGroupBox(quendal::tr("SMS über {app} freischalten"), this);
    auto* order_column = new QVBoxLayout(order_group_);
    offer_ = new QLabel(order_group_);
    // The one label here that is set to rich text, so whatever show_status puts into it from the
    // server has to be escaped first.
    offer_->setTextFormat(Qt::RichText);
    offer_->setWordWrap(true);
    order_column->addWidget(offer_);
    auto* sender_form = new QFormLayout;
    sender_ = new QLineEdit(order_group_);
    sender_->setPlaceholderText(QStringLiteral("PraxisBerg"));
    // The same upper bound as in valid_sender_name; the lower bound and the allowed characters are
    // checked in update_order_button.
    text_limit::limit_chars(sender_, 11);
    sender_form->addRow(quendal::tr("Absendername:"), sender_);
    order_column->addLayout(sender_form);
    order_column->addWidget(grey(quendal::tr("So steht die Praxis beim Patienten als Absender: 2 bis 11 Zeichen (Buchstaben, "
                                             "Ziffern, Leerzeichen, Punkt, Bindestrich), keine Umlaute. Soll die "
                                             "Telefonnummer der Praxis Absender sein, damit Patienten antworten können, "
                                             "richtet Havrel das ein."),
                                 order_group_));
    terms_ = new QCheckBox(quendal::tr("Ich bin berechtigt, für die Praxis zu bestellen, und stimme den Bedingungen zu."),
                           order_group_);
    order_column->addWidget(terms_);
    order_button_ = new QPushButton(quendal::tr("SMS freischalten"), order_group_);
    auto* order_row = new QHBoxLayout;
    order_row->addWidget(order_button_);
    order_row->addStretch(1);
    order_column->addLayout(order_row);
    order_result_ = result_line(order_group_);
    order_column->addWidget(order_result_);
    // Stays hidden until a status brings an offer that can be ordered.
    order_group_->hide();
    connect(sender_, &QLineEdit::textChanged, this, [this] { update_order_button(); });
    connect(terms_, &QCheckBox::toggled, this, [this] { update_order_button(); });
    connect(order_button_, &QPushButton::clicked, this, &SmsSettingsWidget::order);
    column->addWidget(order_group_);

    // Test-SMS
    auto* test_group = new QGroupBox(quendal::tr("Test-SMS"), this);
    auto* test_column = new QVBoxLayout(test_group);
    test_column->addWidget(grey(quendal::tr("Schickt eine kurze Test-SMS an eine Handynummer. Sie wird wie jede andere SMS "
                                            "berechnet."),
                                test_group));
    auto* test_row = new QHBoxLayout;
    number_ = new QLineEdit(test_group);
    number_->setPlaceholderText(quendal::tr("Handynummer, z.B. 0170 1234567"));
    test_ = new QPushButton(quendal::tr("Test-SMS senden"), test_group);
    // The message is fixed: the number is what makes it another one.
    test_hold_ = new SendHold(test_, {number_}, [this] {
        // Reads the members at the time of the call, so a change of testing_ or status_ takes
        // effect on the button when update_test_button runs afterwards.
        return admin_ && provider_set(text_of(status_.value(QStringLiteral("provider")))) && !testing_;
    });
    connect(number_, &QLineEdit::textChanged, this, [this] { update_test_button(); }); // the tip after a hold
    test_row->addWidget(number_, 1);
    test_row->addWidget(test_);
    test_column->addLayout(test_row);
    test_result_ = result_line(test_group);
    test_column->addWidget(test_result_);
    // Enter reaches send_test even while the button is disabled, which is why that method checks
    // the button state itself.
    connect(number_, &QLineEdit::returnPressed, this, &SmsSettingsWidget::send_test);
    connect(test_, &QPushButton::clicked, this, &SmsSettingsWidget::send_test);
    column->addWidget(test_group);
    column->addStretch(1);

    // Puts both buttons into their disabled state with the right tips before the first answer, as
    // status_ is still empty here.
    update_order_button();
    update_test_button();
    refresh(false);
}

// Requests may overlap, for example when an order finishes while an earlier read is still running.
// Each call takes a new token, and an answer is shown if its token is still the current one, so a
// slow old answer cannot overwrite a newer status.
void SmsSettingsWidget::refresh(bool force)
{
    const quint64 token = status_token_.next();
    refresh_->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [force] { return sms::sms_status(force); },
                                                    [this, token](servcon::ApiReply reply) {
                                                        // Returns before the button is enabled again: a
                                                        // newer request is still running then, and its
                                                        // answer will do that.
                                                        if (!status_token_.is_current(token))
                                                            return;
                                                        refresh_->setEnabled(true);
                                                        // Failed answers take this path too: status_of turns
                                                        // an error without provider into a status whose
                                                        // message lands in the note, under the route "Nicht
                                                        // eingerichtet".
                                                        show_status(sms::status_of(reply));
                                                        Q_EMIT status_shown();
                                                    });
}

// An empty text hides the value together with its caption, so clearing a row and hiding it are one
// step. The name must be one of row_names(), as the looked-up pointers are used without a check.
void SmsSettingsWidget::set_row(const QString& name, const QString& text, const QString& color)
{
    QLabel* value = rows_.value(name);
    value->setText(text);
    value->setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(color));
    value->setVisible(!text.isEmpty());
    row_names_.value(name)->setVisible(!text.isEmpty());
}

void SmsSettingsWidget::show_status(const QJsonObject& status)
{
    // Stored first, because the update methods called at the end, and later order(), read status_
    // and not the argument.
    status_ = status;
    // Everything is reset before the branches, since they fill different rows. Without this,
    // prices and limits of the maker's service would remain after a change to another provider.
    for (const QString& name : row_names())
        set_row(name, QString());
    cancel_->hide();
    note_->clear();

    const QString provider = text_of(status.value(QStringLiteral("provider")));
    // A missing or wrongly typed object becomes an empty one, so the lookups below yield false or
    // empty texts without further checks.
    const QJsonObject service = status.value(QStringLiteral("quendal")).toObject();
    const bool can_activate = service.value(QStringLiteral("can_activate")).toBool();
    const QJsonObject offer = service.value(QStringLiteral("offer")).toObject();

    if (provider == QLatin1String("quendal")) {
        set_row(QStringLiteral("route"), quendal::tr("Über {app} (Abrechnung monatlich durch Havrel)"), QLatin1String(kGreen));
        const QString sender = text_of(service.value(QStringLiteral("sender"))).trimmed();
        // A sender of digits alone is a phone number that patients can answer: "4930123456" is
        // shown as "+4930123456". A name ordered on this page cannot fall into this case, as
        // valid_sender_name asks for a letter.
        static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
        if (sender.isEmpty())
            set_row(QStringLiteral("sender"), QStringLiteral("–"));
        else if (digits.match(sender).hasMatch())
            set_row(QStringLiteral("sender"),
                    QStringLiteral("+") + sender + quendal::tr(" – Antworten der Patienten gehen an diese Nummer"));
        else
            set_row(QStringLiteral("sender"), QStringLiteral("„") + sender + QStringLiteral("“")
                                                  + quendal::tr(" – Patienten können auf einen Namen nicht antworten"));
        // A price of 0 is still a value and is shown; the row stays hidden when the field is
        // missing or not a number.
        if (const auto price = sms::number_of(service.value(QStringLiteral("price_per_sms"))))
            set_row(QStringLiteral("price"), sms::format_price(*price) + quendal::tr(" netto je SMS"));
        const QJsonValue month_value = service.value(QStringLiteral("month"));
        if (month_value.isObject()) {
            const QJsonObject month = month_value.toObject();
            // With sms = 42 and amount = 3.15 the line reads "42 SMS · 3,15 € netto"; a
            // monthly_limit of 500 appends " (höchstens 500 SMS)". A missing count or amount is
            // shown as zero.
            QString line = quendal::tr("{0} SMS · {1} netto")
                               .replace(QStringLiteral("{0}"), text_of(month.value(QStringLiteral("sms"))).isEmpty()
                                                                    ? QStringLiteral("0")
                                                                    : text_of(month.value(QStringLiteral("sms"))))
                               .replace(QStringLiteral("{1}"),
                                        sms::format_amount(sms::number_of(month.value(QStringLiteral("amount"))).value_or(0.0)));
            if (has_limit(service.value(QStringLiteral("monthly_limit"))))
                line += quendal::tr(" (höchstens {0} SMS)")
                            .replace(QStringLiteral("{0}"), text_of(service.value(QStringLiteral("monthly_limit"))));
            set_row(QStringLiteral("month"), line);
        }
        // Without a daily limit the row stays hidden, even if sent_today is given.
        if (has_limit(service.value(QStringLiteral("daily_limit")))) {
            const QString sent = text_of(service.value(QStringLiteral("sent_today")));
            set_row(QStringLiteral("today"), quendal::tr("{0} von höchstens {1} SMS")
                                                 .replace(QStringLiteral("{0}"), sent.isEmpty() ? QStringLiteral("0") : sent)
                                                 .replace(QStringLiteral("{1}"),
                                                          text_of(service.value(QStringLiteral("daily_limit")))));
        }
        QStringList countries;
        // The prefixes 49 and 43, as numbers or texts, become "Deutschland, Österreich". With no
        // usable entry the joined text is empty and set_row hides the row.
        for (const QJsonValue& v : service.value(QStringLiteral("allowed_prefixes")).toArray())
            if (!text_of(v).isEmpty())
                countries << sms::country_name(text_of(v));
        set_row(QStringLiteral("countries"), countries.join(QStringLiteral(", ")));
        const QJsonObject activated = service.value(QStringLiteral("activated")).toObject();
        // The whole note depends on a readable activation time; the name of the person is added if
        // it is given.
        if (const auto at = dates::parse_server_datetime(activated.value(QStringLiteral("at")))) {
            QString note = quendal::tr("Freigeschaltet am {0}").replace(QStringLiteral("{0}"),
                                                                        at->date().toString(QStringLiteral("dd.MM.yyyy")));
            const QString by = text_of(activated.value(QStringLiteral("by")));
            if (!by.isEmpty())
                note += quendal::tr(" von {0}").replace(QStringLiteral("{0}"), by);
            note += quendal::tr(". Absender oder Limit ändern: bitte Havrel kontaktieren.");
            note_->setText(note);
        }
        // The visible state doubles as permission: cancel_service refuses to run while this button
        // is hidden.
        cancel_->setVisible(admin_);
    } else if (provider == QLatin1String("smsapi") || provider == QLatin1String("twilio")) {
        set_row(QStringLiteral("route"), provider == QLatin1String("smsapi")
                                             ? quendal::tr("Eigene Zugangsdaten (SMSAPI, auf dem Praxis-Server hinterlegt)")
                                             : quendal::tr("Eigene Zugangsdaten (Twilio, auf dem Praxis-Server hinterlegt)"));
        if (can_activate)
            note_->setText(quendal::tr("Mit SMS über {app} braucht die Praxis keinen eigenen Vertrag mit einem SMS-Anbieter "
                                       "(siehe unten)."));
    } else {
        set_row(QStringLiteral("route"), quendal::tr("Nicht eingerichtet"), QLatin1String(kAmber));
        // Up to three remarks, one per line: the service's message, the consequences of having no
        // SMS, and a hint about own credentials.
        QStringList note;
        const QString message = text_of(service.value(QStringLiteral("message")));
        if (!message.isEmpty())
            note << message;
        if (!can_activate)
            note << quendal::tr("Ohne SMS gibt es keine Erinnerungen per SMS und keine Bestätigungscodes per SMS in der "
                                "Online-Rezeption.");
        // This branch means neither own provider is in use, so credentials reported here exist
        // without being the active route.
        const QJsonObject own = status.value(QStringLiteral("own_credentials")).toObject();
        if (own.value(QStringLiteral("smsapi")).toBool() || own.value(QStringLiteral("twilio")).toBool())
            note << quendal::tr("Eigene Zugangsdaten sind hinterlegt, funktionieren aber nicht.");
        note_->setText(note.join(QLatin1Char('\n')));
    }
    note_->setVisible(!note_->text().isEmpty());

    // The offer also appears beside a working smsapi or twilio route, so a practice can move to
    // the maker's service. It disappears once that service is active.
    const bool offer_shown = provider != QLatin1String("quendal") && can_activate && !offer.isEmpty();
    if (offer_shown) {
        const auto price = sms::number_of(offer.value(QStringLiteral("price_per_sms")));
        // Escaping comes before the line breaks are inserted, otherwise the inserted tags would be
        // escaped too: "A & B", newline, "C" becomes "A &amp; B<br>C".
        const QString terms = text_of(offer.value(QStringLiteral("terms"))).toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                                                     QStringLiteral("<br>"));
        // The terms are filled in last, so a "{0}" that happens to occur in their text is not
        // replaced by the price.
        offer_->setText(quendal::tr("<b>{0} netto je SMS</b>, abgerechnet monatlich mit der {app}-Rechnung. Keine "
                                    "Grundgebühr, jederzeit abbestellbar.<br><br><span style='color:#7f8c8d'>{1}</span>")
                            .replace(QStringLiteral("{0}"), price ? sms::format_price(*price).toHtmlEscaped() : QString())
                            .replace(QStringLiteral("{1}"), terms));
    }
    order_group_->setVisible(offer_shown);
    // Needed after every new status: the test button depends on the provider just stored.
    update_order_button();
    update_test_button();
}

// Recomputes the whole state from admin_, ordering_ and the two inputs, so it can be called at any
// time and in any order. It has to run after each change of ordering_, which no signal announces.
void SmsSettingsWidget::update_order_button()
{
    sender_->setEnabled(admin_);
    terms_->setEnabled(admin_);
    const bool valid = sms::valid_sender_name(sender_->text());
    order_button_->setEnabled(admin_ && !ordering_ && valid && terms_->isChecked());
    // The first matching reason becomes the tip. An empty name gets none, so an untouched form
    // does not complain although its button is disabled.
    if (!admin_)
        order_button_->setToolTip(quendal::tr("Nur Administratoren können SMS freischalten."));
    else if (!sender_->text().trimmed().isEmpty() && !valid)
        order_button_->setToolTip(quendal::tr("Absendername: 2 bis 11 Zeichen, Buchstaben, Ziffern, Leerzeichen, Punkt, "
                                              "Bindestrich, mindestens ein Buchstabe."));
    else
        order_button_->setToolTip(QString());
}

void SmsSettingsWidget::update_test_button()
{
    const bool set = provider_set(text_of(status_.value(QStringLiteral("provider"))));
    const bool on = admin_ && set;
    number_->setEnabled(on);
    // Evaluates the condition given to test_hold_ in the constructor; the button itself is not
    // enabled here directly, so that a hold stays in force.
    test_hold_->update();
    if (!admin_)
        test_->setToolTip(quendal::tr("Nur Administratoren können eine Test-SMS senden."));
    else if (!set)
        test_->setToolTip(quendal::tr("SMS-Versand ist nicht eingerichtet."));
    else
        test_->setToolTip(test_hold_->held() ? SendHold::held_tip() : QString());
}

void SmsSettingsWidget::order()
{
    // A copy taken before the question is asked. The price the user confirms and the terms_version
    // sent come from the same offer, even if a new status arrives meanwhile.
    const QJsonObject offer = status_.value(QStringLiteral("quendal")).toObject().value(QStringLiteral("offer")).toObject();
    // order() is public and may be called without a click; the disabled button stands for missing
    // rights, an invalid name, unaccepted terms or an order still running.
    if (!order_button_->isEnabled() || offer.isEmpty())
        return;
    // valid_sender_name judges the trimmed name, so the trimmed name is what must be sent.
    const QString sender = sender_->text().trimmed();
    const auto price = sms::number_of(offer.value(QStringLiteral("price_per_sms")));
    if (!msg::ask(this, quendal::tr("SMS freischalten"),
                  quendal::tr("SMS über {app} mit dem Absender „{0}“ freischalten?").replace(QStringLiteral("{0}"), sender)
                      + QStringLiteral("\n\n")
                      + quendal::tr("{1} netto je SMS, monatliche Abrechnung durch Havrel.")
                            .replace(QStringLiteral("{1}"), price ? sms::format_price(*price) : QString())))
        return;
    // Set after the confirmation and before the request starts, so a declined question leaves
    // nothing to undo and a second order is blocked until the answer.
    ordering_ = true;
    update_order_button();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [sender, terms = offer.value(QStringLiteral("terms_version"))] { return sms::sms_activate(sender, terms); },
        [this](servcon::ApiReply reply) {
            ordering_ = false;
            // An answer without error is not enough: `enabled` must be true as well, otherwise the
            // order is reported as failed.
            if (!reply.is_error() && reply.object().value(QStringLiteral("enabled")).toBool()) {
                order_result_->clear();
                // The consent belongs to this one order; a later one needs the box ticked again.
                terms_->setChecked(false);
                update_order_button();
                refresh(true);
                settings_host::show_message(this, quendal::tr("SMS"), quendal::tr("SMS über {app} ist freigeschaltet."));
                Q_EMIT order_finished(true);
                return;
            }
            // Without answer it may be active: said so, and the status read again.
            if (reply.unknown()) {
                set_result(order_result_, reply.error(), kAmber);
                refresh(true);
            } else {
                set_result(order_result_, quendal::tr("Nicht freigeschaltet: ") + reason_of(reply), kAmber);
            }
            update_order_button();
            Q_EMIT order_finished(false);
        });
}

void SmsSettingsWidget::cancel_service()
{
    // isHidden tells whether the button itself was hidden, whereas isVisible would also be false
    // while the page is not on screen.
    if (!admin_ || cancel_->isHidden() || !cancel_->isEnabled())
        return;
    if (!msg::ask(this, quendal::tr("SMS abbestellen"),
                  quendal::tr("SMS über {app} abbestellen?") + QStringLiteral("\n\n")
                      + quendal::tr("Danach gehen keine SMS mehr hinaus: keine Erinnerungen per SMS und keine Codes per SMS "
                                    "in der Online-Rezeption. Bis jetzt gesendete SMS werden abgerechnet.")))
        return;
    // The disabled button is itself the mark of a running request, unlike order() with its flag.
    // show_status changes its visibility but not this state, so a refresh in between does not
    // release it.
    cancel_->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return sms::sms_deactivate(); },
                                                    [this](servcon::ApiReply reply) {
                                                        cancel_->setEnabled(true);
                                                        const QJsonValue enabled = reply.object().value(QStringLiteral("enabled"));
                                                        // The type is checked because a missing `enabled`
                                                        // also reads as false through toBool() and would
                                                        // pass for a successful cancellation.
                                                        if (!reply.is_error() && enabled.isBool() && !enabled.toBool()) {
                                                            refresh(true);
                                                            Q_EMIT cancel_finished(true);
                                                            return;
                                                        }
                                                        if (reply.unknown()) { // it may be cancelled: look again
                                                            refresh(true);
                                                            settings_host::show_message(this, quendal::tr("SMS"), reply.error(),
                                                                                        QStringLiteral("warning"));
                                                            Q_EMIT cancel_finished(false);
                                                            return;
                                                        }
                                                        // Falls back from the reply's own error text to
                                                        // `detail`, then to a fixed text, so the message
                                                        // never ends without a reason.
                                                        QString reason = reply.error();
                                                        if (reason.isEmpty())
                                                            reason = text_of(reply.object().value(QStringLiteral("detail")));
                                                        if (reason.isEmpty())
                                                            reason = quendal::tr("unbekannter Fehler");
                                                        settings_host::show_message(
                                                            this, quendal::tr("SMS"),
                                                            quendal::tr("Abbestellen fehlgeschlagen: ") + reason,
                                                            QStringLiteral("warning"));
                                                        Q_EMIT cancel_finished(false);
                                                    });
}

void SmsSettingsWidget::send_test()
{
    // Enter in the number field arrives here too. The hold is checked separately, so a number
    // whose SMS may already have gone out is not tried again.
    if (!test_->isEnabled() || test_hold_->held())
        return;
    // "0170 1234567" becomes "+491701234567"; the question, the request and the result text all
    // use this form, so the user confirms the number that is really dialled.
    const std::optional<QString> to = sms::normalize_number(number_->text());
    if (!to) {
        set_result(test_result_, quendal::tr("Bitte eine Handynummer eingeben, z.B. 0170 1234567."), kAmber);
        return;
    }
    if (!msg::ask(this, quendal::tr("Test-SMS"), quendal::tr("Test-SMS an {0} senden?").replace(QStringLiteral("{0}"), *to)))
        return;
    // Disables the button through the hold's condition until the answer; the number field stays
    // editable, which is why the callback keeps its own copy of the number.
    testing_ = true;
    update_test_button();
    set_result(test_result_, QString(), nullptr);
    const QString message = quendal::tr("Test von {app}: Der SMS-Versand Ihrer Praxis funktioniert.");
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [to = *to, message] { return sms::send_sms(to, message); },
        [this, to = *to](servcon::ApiReply reply) {
            testing_ = false;
            update_test_button();
            if (!reply.is_error() && reply.object().value(QStringLiteral("success")).toBool()) {
                set_result(test_result_, quendal::tr("Test-SMS an {0} gesendet.").replace(QStringLiteral("{0}"), to), kGreen);
                // The test counts like any other SMS, so the figures for today and the month are
                // read again.
                refresh(true);
                Q_EMIT test_finished(true);
                return;
            }
            // Without answer the SMS may have gone out: not again to the same number.
            if (reply.unknown())
                test_hold_->hold();
            // An unknown outcome gets its own wording, because "Nicht gesendet" would invite a
            // second SMS to a patient or colleague who may already have the first.
            set_result(test_result_,
                       reply.unknown() ? send::maybe_delivered_text() : quendal::tr("Nicht gesendet: ") + reason_of(reply, "message"),
                       kAmber);
            Q_EMIT test_finished(false);
        });
}

} // namespace quendal
