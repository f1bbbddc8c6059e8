/*
 * Shows the fax configuration as a form and saves what was changed in it. The constructor builds
 * only the frame and reads the configuration on a worker; build() then creates the fields from the
 * kSipFields table, which save_body() and save_fax_settings() walk again, so all three depend on
 * its keys. The maps fields_, checks_ and combos_ tie a key to its widget. After each build and
 * each successful save, edit_ is opened with the configuration and the form's content as the
 * baseline for the next save. The service status is read separately, by its own request.
 */
#include "communication/fax/fax_settings_page.h"

#include "communication/fax/fax_api.h"
#include "communication/fax/fax_settings_api.h"
#include "communication/fax/voicemail_settings.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

namespace {

QString stored_placeholder()
{
    return quendal::tr("gespeichert – leer lassen, um es zu behalten");
}

QLabel* small_note(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px;"));
    return l;
}

QLabel* section_heading(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; margin-top: 10px;"));
    return l;
}

// The voicemail keys as the colleague question names them, in the order of
// the section.
QList<std::pair<QString, QString>> voicemail_labels()
{
    const QString box = quendal::tr("Anrufbeantworter");
    // The SIP form has a "Benutzername" and a "Kennwort" of its own; the prefix gives
    // "Anrufbeantworter: Benutzername" and keeps the two apart in the question.
    const auto in_box = [&box](const QString& label) { return box + QStringLiteral(": ") + label; };
    return {{QStringLiteral("vm_enabled"), quendal::tr("Anrufbeantworter einschalten")},
            {QStringLiteral("vm_username"), in_box(quendal::tr("Benutzername"))},
            {QStringLiteral("vm_auth_username"), in_box(quendal::tr("Anmeldename"))},
            {QStringLiteral("vm_password"), in_box(quendal::tr("Kennwort"))},
            {QStringLiteral("vm_max_seconds"), in_box(quendal::tr("Höchstens"))},
            {QStringLiteral("vm_keep_days"), in_box(quendal::tr("Aufnahmen"))},
            {QStringLiteral("vm_greeting_text"), quendal::tr("Text der Ansage")},
            {QStringLiteral("vm_mode"), quendal::tr("Betriebsart")},
            {QStringLiteral("vm_ai"), quendal::tr("Spracherkennung")},
            {QStringLiteral("vm_tts"), quendal::tr("Stimme der Ansage")},
            {QStringLiteral("vm_voice"), quendal::tr("Stimme")},
            {QStringLiteral("ki_intro_text"), quendal::tr("Begrüßung")},
            {QStringLiteral("ki_pause_seconds"), quendal::tr("Sprechpause")},
            {QStringLiteral("ki_max_minutes"), quendal::tr("Dauer")}};
}

// The fax keys of the SIP section, in the order of the form.
enum class Kind { Text, Password, Int, Check, Range, Choice };
// One row of the SIP form. Label and placeholder are only marked with tr_noop, as the table is
// static data; the text is translated where it is used.
struct FaxField {
    // Key in the configuration. For Kind::Range it is only a stem: "rtp" stands for "rtp_start"
    // and "rtp_end", while the widget is filed under "rtp".
    const char* key;
    const char* label;
    Kind kind;
    // True puts the row into the block behind "Erweiterte Einstellungen anzeigen".
    bool advanced;
    const char* placeholder;
};

// A new row here is enough for Text and Check. An Int also needs an entry in the `ints` list of
// save_body(), or it is shown but never sent; a Choice other than "sip_transport" gets the dial
// format entries in build() unless given its own. Order counts as well: "fax_number" opens the
// "Fax" block, and "max_attempts" must stand before "retry_minutes", which joins its row.
const FaxField kSipFields[] = {
    {"sip_server", tr_noop("SIP-Server"), Kind::Text, false, tr_noop("fritz.box oder 192.168.178.1, bzw. der Server des Anbieters")},
    {"sip_port", tr_noop("Port"), Kind::Int, false, nullptr},
    {"sip_username", tr_noop("Benutzername"), Kind::Text, false, tr_noop("Benutzername der Nebenstelle (z.B. 620 oder quendalfax)")},
    {"sip_password", tr_noop("Kennwort"), Kind::Password, false, nullptr},
    {"sip_register", tr_noop("Am SIP-Server anmelden (Standard)"), Kind::Check, false, nullptr},
    {"fax_number", tr_noop("Eigene Faxnummer"), Kind::Text, false, tr_noop("eigene Faxnummer, z.B. 0761 1234567")},
    {"header_info", tr_noop("Kopfzeile"), Kind::Text, false, tr_noop("Kopfzeile auf gesendeten Seiten, z.B. Praxis Dr. Berg")},
    {"t38", tr_noop("T.38 verwenden (empfohlen, falls die Gegenstelle es unterstützt)"), Kind::Check, false, nullptr},
    {"cover_default", tr_noop("Deckblatt im Sendedialog vorauswählen"), Kind::Check, false, nullptr},
    {"dial_prefix", tr_noop("Amtsholung"), Kind::Text, false, tr_noop("leer; bei Telefonanlagen ggf. 0 für die Amtsleitung")},
    {"max_attempts", tr_noop("Wiederholen"), Kind::Int, false, nullptr},
    {"retry_minutes", tr_noop("Versuche, Abstand (Minuten):"), Kind::Int, false, nullptr},
    {"sip_auth_username", tr_noop("Anmeldename"), Kind::Text, true, tr_noop("nur falls abweichend vom Benutzernamen")},
    {"sip_domain", tr_noop("SIP-Domain"), Kind::Text, true, tr_noop("leer = SIP-Server")},
    {"sip_outbound_proxy", tr_noop("Outbound-Proxy"), Kind::Text, true, nullptr},
    {"sip_transport", tr_noop("Transport"), Kind::Choice, true, nullptr},
    {"dial_format", tr_noop("Wählformat"), Kind::Choice, true, nullptr},
    {"station_id", tr_noop("Faxkennung"), Kind::Text, true, tr_noop("Faxkennung, leer = eigene Faxnummer")},
    {"ecm", tr_noop("Fehlerkorrektur (ECM)"), Kind::Check, true, nullptr},
    {"local_sip_port", tr_noop("Lokaler SIP-Port"), Kind::Int, true, nullptr},
    {"rtp", tr_noop("RTP-Ports"), Kind::Range, true, nullptr},
    {"udptl", tr_noop("T.38-Ports (UDPTL)"), Kind::Range, true, nullptr},
    {"external_ip", tr_noop("Öffentliche IP"), Kind::Text, true, tr_noop("nur ohne Anmeldung hinter NAT")},
    {"local_net", tr_noop("Lokales Netz"), Kind::Text, true, tr_noop("z.B. 192.168.178.0/24")},
};

// Last resort when neither the configuration nor its `defaults` has a key; this is also what fills
// the form after a failed read. A key not listed here ends as empty text in build().
const QHash<QString, QJsonValue>& fallbacks()
{
    static const QHash<QString, QJsonValue> f{
        {"provider", "off"}, {"sip_port", 5060},        {"sip_register", true},   {"t38", true},
        {"cover_default", false}, {"max_attempts", 3},  {"retry_minutes", 5},     {"sip_transport", "udp"},
        {"dial_format", "national"}, {"ecm", true},     {"local_sip_port", 5070}, {"rtp_start", 20000},
        {"rtp_end", 20099},  {"udptl_start", 20100},    {"udptl_end", 20199},
    };
    return f;
}

// JSON numbers arrive as doubles, so 5060 is cut to an integer and shown as "5060" without a
// decimal part. A boolean or null gives empty text.
QString as_text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// nullopt for empty text, for "12a" and for a number beyond int; blanks around the digits are
// accepted.
std::optional<int> as_int(const QString& text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

} // namespace

namespace fax_settings {

// Reads "20000-20099", also typed as "20000 - 20099", since all blanks are removed first. Anything
// else, such as a single port, gives nullopt.
std::optional<std::pair<int, int>> parse_range(const QString& text)
{
    static const QRegularExpression range(QStringLiteral("^(\\d+)-(\\d+)\\z"));
    QString compact = text;
    compact.remove(QRegularExpression(QStringLiteral("\\s")));
    const auto m = range.match(compact);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern admits digits of any length; toInt() fails on a number too large for int, and
    // that makes the whole range invalid.
    bool a = false, b = false;
    const int start = m.captured(1).toInt(&a);
    const int end = m.captured(2).toInt(&b);
    if (!a || !b)
        return std::nullopt;
    return std::make_pair(start, end);
}

// Turns the service's answer into text and one colour. The first line and the colour come from
// provider and state; the last failed sending and the voicemail only add lines, so a green status
// can carry a warning below it.
StatusLine status_line(const servcon::ApiReply& reply)
{
    if (reply.is_error() || !reply.value.isObject()) {
        const QString e = reply.error();
        return {e.isEmpty() ? quendal::tr("Status nicht verfügbar") : e, QStringLiteral("#8a8a8a")};
    }
    const QJsonObject o = reply.object();
    const QString provider = o.value(QStringLiteral("provider")).toString();
    const QString state = o.value(QStringLiteral("state")).toString();
    const QString message = o.value(QStringLiteral("message")).toString();
    const QString registration = o.value(QStringLiteral("registration")).toString();
    const bool running = state == QLatin1String("running");
    StatusLine line;
    // The provider is tested before the state: with "off" the state does not matter, and for
    // "faxplus" the registration is not looked at.
    if (provider == QLatin1String("off")) {
        line = {quendal::tr("Fax ist ausgeschaltet."), QStringLiteral("#8a8a8a")};
    } else if (provider == QLatin1String("faxplus")) {
        // Running gives "FaxPlus: aktiv" in green; otherwise the message, or without one the bare
        // state word, in orange.
        line.text = QStringLiteral("FaxPlus: ")
            + (running ? quendal::tr("aktiv") : !message.isEmpty() ? message : state);
        line.color = running ? QStringLiteral("#2e9e4f") : QStringLiteral("#d9822b");
    } else if (running) {
        line.text = registration == QLatin1String("Registered")
            ? quendal::tr("Bereit – am SIP-Server angemeldet.")
            : quendal::tr("Bereit ({0}).").replace(QStringLiteral("{0}"), registration);
        line.color = QStringLiteral("#2e9e4f");
    } else if (state == QLatin1String("building")) {
        line = {message.isEmpty() ? quendal::tr("Fax-Container wird eingerichtet …") : message, QStringLiteral("#2b7bd9")};
    } else {
        // Remaining states: the service's message, else its state word, as in "Zustand: stopped".
        // "error" and "stale" are red, any other word is orange.
        line.text = message.isEmpty() ? quendal::tr("Zustand: {0}").replace(QStringLiteral("{0}"), state) : message;
        line.color = state == QLatin1String("error") || state == QLatin1String("stale") ? QStringLiteral("#d64545")
                                                                                          : QStringLiteral("#d9822b");
    }
    QStringList lines{line.text};
    const QJsonObject tx = o.value(QStringLiteral("last_tx")).toObject();
    const QString tx_state = tx.value(QStringLiteral("state")).toString();
    const QString tx_message = tx.value(QStringLiteral("message")).toString();
    // Only a failed or retried sending that has a message gets a line. Without `last_tx` the
    // object is empty and the test fails by itself.
    if ((tx_state == QLatin1String("failed") || tx_state == QLatin1String("retry")) && !tx_message.isEmpty())
        lines << quendal::tr("Letzter Versand: {0}").replace(QStringLiteral("{0}"), tx_message);
    const QJsonValue vm_value = o.value(QStringLiteral("voicemail"));
    if (vm_value.isObject()) {
        const QJsonObject vm = vm_value.toObject();
        const bool ki = vm.value(QStringLiteral("mode")).toString() == QLatin1String("ki");
        const QString label = ki ? quendal::tr("KI-Telefon") : quendal::tr("Anrufbeantworter");
        const QString reg = vm.value(QStringLiteral("registration")).toString();
        // "Ohne Anmeldung" counts the same as "Registered": a voicemail that runs without
        // registration must not ask the user to check the password.
        if (reg == QLatin1String("Registered") || reg == QLatin1String("Ohne Anmeldung"))
            lines << quendal::tr("{0}: angemeldet.").replace(QStringLiteral("{0}"), label);
        else
            lines << quendal::tr("{0}: nicht angemeldet ({1}) – Benutzername und Kennwort prüfen.")
                         .replace(QStringLiteral("{0}"), label)
                         .replace(QStringLiteral("{1}"), reg.isEmpty() ? quendal::tr("unbekannt") : reg);
        if (ki) {
            // A flag that is missing counts as true, so a notice needs an explicit false. Without
            // an available voice only the first notice appears; whether the service runs is then
            // not reported.
            if (!vm.value(QStringLiteral("voice_available")).toBool(true))
                lines << quendal::tr("KI-Telefon: mittwald für diese Praxis nicht freigeschaltet – Anrufer sprechen eine "
                                     "Nachricht auf.");
            else if (!vm.value(QStringLiteral("ki_running")).toBool(true))
                lines << quendal::tr("KI-Telefon: Dienst startet …");
        }
    }
    line.text = lines.join(QLatin1Char('\n'));
    return line;
}

} // namespace fax_settings

// Sets up what outlives a rebuild: title, error line, save button and timer. The fields follow in
// build() once the answer has arrived; until then saving is disabled.
FaxSettingsPage::FaxSettingsPage(QWidget* parent, const QVariantMap& args) : QWidget(parent)
{
    look_ = settings_host::look(args);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    form_layout_ = new QVBoxLayout(inner);
    auto* title = new QLabel(quendal::tr("FAX-Einstellungen"), inner);
    title->setStyleSheet(look_.labelstyle);
    form_layout_->addWidget(title);
    load_error_ = new QLabel(inner);
    load_error_->setTextFormat(Qt::PlainText);
    load_error_->setWordWrap(true);
    load_error_->setStyleSheet(QStringLiteral("color: #d64545;"));
    load_error_->hide();
    form_layout_->addWidget(load_error_);
    // The stretch must stay the last item, as build() inserts its widgets in front of it.
    form_layout_->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &FaxSettingsPage::save_fax_settings);
    outer->addWidget(save_, 0, Qt::AlignRight);

    recheck_ = new QTimer(this);
    recheck_->setSingleShot(true);
    connect(recheck_, &QTimer::timeout, this, &FaxSettingsPage::refresh_fax_status);

    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax::fax_config(); },
                                                    [this](servcon::ApiReply reply) { build(reply); });
}

// Fills the page from a reply and also runs when the reading failed: the form then shows the
// fallbacks under a red line. rebuild() calls it again later, so it must not rely on being the
// first run.
void FaxSettingsPage::build(const servcon::ApiReply& reply)
{
    QWidget* inner = load_error_->parentWidget();
    const bool readable = !reply.is_error() && reply.value.isObject();
    const QJsonObject config = readable ? reply.object() : QJsonObject();
    const QJsonObject defaults = config.value(QStringLiteral("defaults")).toObject();
    if (!readable) {
        const QString e = reply.error();
        load_error_->setText(quendal::tr("Einstellungen konnten nicht geladen werden: {0}")
                                 .replace(QStringLiteral("{0}"), e.isEmpty() ? quendal::tr("Keine Antwort") : e));
        load_error_->show();
    }
    // Lookup chain for a shown value: the configuration, its `defaults`, fallbacks(), then empty
    // text.
    auto value = [&](const QString& key) {
        return fax::config_value(config, defaults, key, fallbacks().value(key, QJsonValue(QString())));
    };
    // On the first run the layout holds title, error line and stretch: count 3, so insertion
    // starts at index 2 and each widget pushes the stretch one further. After rebuild() has
    // deleted the old widgets the count is 3 again.
    int at = form_layout_->count() - 1; // before the stretch
    // The top-level widgets are recorded in built_, so that rebuild() can delete them along with
    // their children.
    auto add = [&](QWidget* w) {
        form_layout_->insertWidget(at++, w);
        built_.append(w);
    };

    auto* provider_row = new QWidget(inner);
    auto* pform = new QFormLayout(provider_row);
    pform->setContentsMargins(0, 0, 0, 0);
    provider_ = new QComboBox(provider_row);
    provider_->addItem(quendal::tr("Aus"), QStringLiteral("off"));
    provider_->addItem(quendal::tr("Eigene Rufnummer (SIP: Fritzbox, Telefonanlage, Anbieter)"), QStringLiteral("sip"));
    provider_->addItem(quendal::tr("FaxPlus (nur Empfang, Altbestand)"), QStringLiteral("faxplus"));
    // findData() gives -1 for an unknown provider; std::max turns that into index 0, "Aus".
    provider_->setCurrentIndex(std::max(0, provider_->findData(value(QStringLiteral("provider")).toString())));
    pform->addRow(quendal::tr("Anbieter"), provider_);
    add(provider_row);
    status_ = new QLabel(quendal::tr("Status wird abgefragt …"), inner);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    add(status_);
    status_button_ = new QPushButton(quendal::tr("Status prüfen"), inner);
    connect(status_button_, &QPushButton::clicked, this, &FaxSettingsPage::refresh_fax_status);
    add(status_button_);

    // SIP
    sip_section_ = new QWidget(inner);
    auto* sip = new QVBoxLayout(sip_section_);
    sip->setContentsMargins(0, 0, 0, 0);
    sip->addWidget(section_heading(quendal::tr("SIP-Zugang"), sip_section_));
    sip->addWidget(small_note(
        quendal::tr("Fritzbox: unter Telefonie › Telefoniegeräte ein neues IP-Telefon für das Fax anlegen, dessen "
                    "Benutzername und Kennwort hier eintragen, als SIP-Server den Namen der Fritzbox (fritz.box) oder ihre "
                    "Adresse angeben und dem Gerät die Faxnummer zuweisen. Andere Telefonanlagen: eine SIP-Nebenstelle "
                    "anlegen und deren Zugangsdaten eintragen."),
        sip_section_));
    auto* basic = new QFormLayout;
    sip->addLayout(basic);
    advanced_ = new QWidget(sip_section_);
    auto* adv = new QFormLayout(advanced_);
    adv->setContentsMargins(0, 0, 0, 0);
    // Set by "max_attempts" and then used by "retry_minutes": both numbers share one row.
    QHBoxLayout* retry_row = nullptr;
    for (const FaxField& f : kSipFields) {
        const QString key = QString::fromLatin1(f.key);
        QFormLayout* target = f.advanced ? adv : basic;
        if (key == QLatin1String("fax_number"))
            basic->addRow(section_heading(quendal::tr("Fax"), sip_section_));
        switch (f.kind) {
        case Kind::Check: {
            auto* c = new QCheckBox(quendal::tr(f.label), sip_section_);
            c->setChecked(value(key).toBool());
            checks_.insert(key, c);
            target->addRow(c);
            break;
        }
        case Kind::Choice: {
            auto* c = new QComboBox(sip_section_);
            if (key == QLatin1String("sip_transport")) {
                c->addItem(QStringLiteral("UDP"), QStringLiteral("udp"));
                c->addItem(QStringLiteral("TCP"), QStringLiteral("tcp"));
            } else {
                c->addItem(quendal::tr("national (0761 …)"), QStringLiteral("national"));
                c->addItem(quendal::tr("international (+49 761 …)"), QStringLiteral("e164"));
                c->addItem(quendal::tr("wie eingegeben"), QStringLiteral("raw"));
            }
            c->setCurrentIndex(std::max(0, c->findData(value(key).toString())));
            combos_.insert(key, c);
            target->addRow(quendal::tr(f.label), c);
            break;
        }
        default: {
            auto* e = new QLineEdit(sip_section_);
            // Two stored ports become one text, 20000 and 20099 to "20000-20099", which
            // save_body() splits again with parse_range().
            if (f.kind == Kind::Range)
                e->setText(as_text(value(key + QStringLiteral("_start"))) + QStringLiteral("-")
                           + as_text(value(key + QStringLiteral("_end"))));
            else if (f.kind != Kind::Password)
                e->setText(as_text(value(key)));
            // A stored password is not put into the field; only the flag "sip_password_set" tells
            // that there is one. An untouched field therefore sends empty text.
            if (f.kind == Kind::Password) {
                e->setEchoMode(QLineEdit::Password);
                e->setPlaceholderText(config.value(QStringLiteral("sip_password_set")).toBool() ? stored_placeholder()
                                                                                               : quendal::tr("Kennwort"));
            } else if (f.placeholder) {
                e->setPlaceholderText(quendal::tr(f.placeholder));
            }
            if (key == QLatin1String("header_info"))
                e->setMaxLength(50);
            fields_.insert(key, e);
            if (key == QLatin1String("max_attempts")) {
                retry_row = new QHBoxLayout;
                retry_row->addWidget(e);
                basic->addRow(quendal::tr(f.label), retry_row);
            } else if (key == QLatin1String("retry_minutes") && retry_row) {
                retry_row->addWidget(new QLabel(quendal::tr(f.label), sip_section_));
                retry_row->addWidget(e);
            } else {
                target->addRow(quendal::tr(f.label), e);
            }
        }
        }
    }
    advanced_button_ = new QPushButton(quendal::tr("Erweiterte Einstellungen anzeigen"), sip_section_);
    // isHidden() asks only for the block's own setting. isVisible() would also be false while the
    // page or the SIP section is not on screen.
    connect(advanced_button_, &QPushButton::clicked, this, [this] {
        const bool show = advanced_->isHidden();
        advanced_->setVisible(show);
        advanced_button_->setText(show ? quendal::tr("Erweiterte Einstellungen ausblenden")
                                       : quendal::tr("Erweiterte Einstellungen anzeigen"));
    });
    sip->addWidget(advanced_button_, 0, Qt::AlignLeft);
    sip->addWidget(advanced_);
    advanced_->hide();
    voicemail_ = new VoicemailSettingsBox(config, defaults, sip_section_);
    sip->addWidget(voicemail_);
    add(sip_section_);

    // FaxPlus
    faxplus_section_ = new QWidget(inner);
    auto* fp = new QFormLayout(faxplus_section_);
    fp->setContentsMargins(0, 0, 0, 0);
    fp->addRow(section_heading(QStringLiteral("FaxPlus"), faxplus_section_));
    // Filed in fields_ like the SIP fields, though it is not in the table; save_body() and the
    // clearing after a save find it by its key.
    auto* key = new QLineEdit(faxplus_section_);
    key->setEchoMode(QLineEdit::Password);
    key->setPlaceholderText(config.value(QStringLiteral("api_key_set")).toBool()
                                ? quendal::tr("gespeichert – leer lassen, um ihn zu behalten")
                                : quendal::tr("FaxPlus API-Key"));
    fields_.insert(QStringLiteral("api_key"), key);
    fp->addRow(quendal::tr("API-Key"), key);
    auto* poll = new QLineEdit(faxplus_section_);
    // A missing interval, a 0 or a text yields no positive number, and the field then shows 300.
    const int stored_poll = value(QStringLiteral("poll_interval")).toInt();
    poll->setText(QString::number(stored_poll > 0 ? stored_poll : 300));
    fields_.insert(QStringLiteral("poll_interval"), poll);
    fp->addRow(quendal::tr("Abruf alle (Sekunden)"), poll);
    add(faxplus_section_);

    add(small_note(quendal::tr("Änderungen übernimmt der Fax-Dienst auf dem Server innerhalb von etwa 20 Sekunden. Beim "
                               "ersten Einschalten richtet der Server den Fax-Container ein (einige Minuten)."),
                   inner));

    // Connected after the stored provider was selected, so the first show and hide needs the
    // direct call.
    connect(provider_, &QComboBox::currentIndexChanged, this, [this] { update_sections(); });
    update_sections();
    // What a save compares with: the configuration as read and as shown;
    // when it could not be read, all that is shown is to be saved.
    QString unused;
    // Taking the shown side from save_body() gives it the same shape as a later save, so trimming
    // alone does not look like a change. If the stored values do not pass its checks, the shown
    // side is empty.
    edit_.open(config, readable ? save_body(&unused).value_or(QJsonObject()) : QJsonObject());
    loaded_ = true;
    save_->setEnabled(true);
    Q_EMIT config_loaded();
    refresh_fax_status();
}

// Replaces the form with a newer configuration. Deleting a widget also takes it out of its layout
// and ends its connections; the maps must be cleared too, or they would keep pointers to deleted
// fields. The save button and the timer are not in built_ and survive.
void FaxSettingsPage::rebuild(const QJsonObject& config)
{
    for (QWidget* w : std::as_const(built_))
        delete w;
    built_.clear();
    fields_.clear();
    checks_.clear();
    combos_.clear();
    load_error_->hide();
    // Wrapped as a successful answer, the record passes through build() like one read from the
    // server.
    servcon::ApiReply stored;
    stored.value = config;
    stored.ok = true;
    stored.http_status = 200;
    build(stored);
}

// With "off" both sections are hidden. Hidden fields keep their input, so switching back and forth
// loses nothing.
void FaxSettingsPage::update_sections()
{
    const QString p = provider_->currentData().toString();
    sip_section_->setVisible(p == QLatin1String("sip"));
    faxplus_section_->setVisible(p == QLatin1String("faxplus"));
}

// Called after each build, by the button and by the timer after a save, so several requests can
// overlap. The token lets only the newest answer through; an older one could overwrite a fresher
// status.
void FaxSettingsPage::refresh_fax_status()
{
    const quint64 token = status_token_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax::fax_status(); },
                                                    [this, token](servcon::ApiReply reply) {
                                                        if (!status_token_.is_current(token) || !status_)
                                                            return;
                                                        const auto line = fax_settings::status_line(reply);
                                                        status_->setText(line.text);
                                                        status_->setStyleSheet(
                                                            QStringLiteral("color: %1; border: 1px solid %1; padding: 6px;")
                                                                .arg(line.color));
                                                        Q_EMIT status_read();
                                                    });
}

// Reads the form into the JSON of a save, with the keys of the chosen provider only; for "off"
// that is `provider` alone. The first invalid entry ends it with nullopt and a message in `error`,
// which must not be null. It also takes the baseline for edit_, where the message is ignored.
std::optional<QJsonObject> FaxSettingsPage::save_body(QString* error) const
{
    const QString provider = provider_->currentData().toString();
    QJsonObject body{{QStringLiteral("provider"), provider}};
    // Only for keys that build() has put into fields_: an unknown one would give a null pointer.
    auto text = [this](const char* key) { return fields_.value(QString::fromLatin1(key))->text(); };
    if (provider == QLatin1String("sip")) {
        const auto rtp = fax_settings::parse_range(text("rtp"));
        if (!rtp) {
            *error = quendal::tr("RTP-Ports: bitte als Bereich angeben, z.B. 20000-20099.");
            return std::nullopt;
        }
        const auto udptl = fax_settings::parse_range(text("udptl"));
        if (!udptl) {
            *error = quendal::tr("T.38-Ports: bitte als Bereich angeben, z.B. 20100-20199.");
            return std::nullopt;
        }
        // Names for the error message, apart from the form labels, which do not all fit such a
        // sentence: "retry_minutes" is labelled "Versuche, Abstand (Minuten):" there. Typing "abc"
        // as the port gives "SIP-Port muss eine Zahl sein."
        const std::pair<const char*, const char*> ints[] = {{"sip_port", tr_noop("SIP-Port")},
                                                            {"max_attempts", tr_noop("Versuche")},
                                                            {"retry_minutes", tr_noop("Abstand")},
                                                            {"local_sip_port", tr_noop("Lokaler SIP-Port")}};
        for (const auto& [key, name] : ints) {
            const auto v = as_int(text(key));
            if (!v) {
                *error = quendal::tr("{0} muss eine Zahl sein.").replace(QStringLiteral("{0}"), quendal::tr(name));
                return std::nullopt;
            }
            body.insert(QString::fromLatin1(key), *v);
        }
        for (const FaxField& f : kSipFields) {
            const QString key = QString::fromLatin1(f.key);
            switch (f.kind) {
            case Kind::Text:
                body.insert(key, fields_.value(key)->text().trimmed());
                break;
            case Kind::Password:
                body.insert(key, fields_.value(key)->text()); // as typed; empty keeps the stored one
                break;
            case Kind::Check:
                body.insert(key, checks_.value(key)->isChecked());
                break;
            case Kind::Choice:
                body.insert(key, combos_.value(key)->currentData().toString());
                break;
            case Kind::Int:
            case Kind::Range:
                break;
            }
        }
        body.insert(QStringLiteral("rtp_start"), rtp->first);
        body.insert(QStringLiteral("rtp_end"), rtp->second);
        body.insert(QStringLiteral("udptl_start"), udptl->first);
        body.insert(QStringLiteral("udptl_end"), udptl->second);
        // The voicemail box supplies its own keys. They are added last, and insert() replaces a
        // value already set under the same key.
        const QJsonObject vm = voicemail_->data();
        for (auto it = vm.begin(); it != vm.end(); ++it)
            body.insert(it.key(), it.value());
    } else if (provider == QLatin1String("faxplus")) {
        const auto poll = as_int(text("poll_interval"));
        if (!poll) {
            *error = quendal::tr("Abruf-Intervall muss eine Zahl sein.");
            return std::nullopt;
        }
        // 59 is refused, 60 is accepted.
        if (*poll < 60) {
            *error = quendal::tr("Abruf-Intervall muss mindestens 60 Sekunden sein.");
            return std::nullopt;
        }
        // Trimmed, unlike the SIP password, which goes exactly as typed. Left empty, it keeps the
        // stored key, as the field's hint says.
        body.insert(QStringLiteral("api_key"), text("api_key").trimmed());
        body.insert(QStringLiteral("poll_interval"), *poll);
    }
    return body;
}

// Starts a save; the result is handled in the callback. An invalid form stops with the message
// from save_body() before anything is sent. Every outcome in the callback emits save_finished,
// with true only when the settings were stored or had not changed.
void FaxSettingsPage::save_fax_settings()
{
    if (!loaded_)
        return;
    QString error;
    const std::optional<QJsonObject> body = save_body(&error);
    if (!body) {
        settings_host::show_message(this, quendal::tr("Fehler"), error, QStringLiteral("warning"));
        return;
    }
    save_->setEnabled(false);
    // Both are noted now, since the callback has to act on what was sent and not on what the
    // fields hold by then.
    const bool sip = body->value(QStringLiteral("provider")).toString() == QLatin1String("sip");
    const bool sip_password_typed = !fields_.value(QStringLiteral("sip_password"))->text().isEmpty();
    // Only what was changed here goes, onto the configuration as stored now
    // (the server keeps what a save leaves out); `provider` always goes.
    edit::Route route;
    route.read = [] { return fax::fax_config(); };
    route.write = [](const QJsonObject& changes) { return fax::fax_save_config(changes); };
    // A provider missing from the changes was not touched here. Its value then comes from the
    // fresh read and not from the form, so a switch stored elsewhere in the meantime is not
    // undone; "off" is used if the record names none.
    route.complete = [](QJsonObject& changes, const QJsonObject& fresh) {
        if (!changes.contains(QStringLiteral("provider")))
            changes.insert(QStringLiteral("provider"), fresh.value(QStringLiteral("provider")).toString(QStringLiteral("off")));
    };
    edit::Fields described;
    // Credentials are never shown, also not in the question.
    const auto hidden = [](const QJsonValue& v) {
        // The number of dots is fixed, so not even the length shows.
        return v.toString().isEmpty() ? quendal::tr("(leer)") : QStringLiteral("••••••");
    };
    described.append({QStringLiteral("provider"), quendal::tr("Anbieter")});
    for (const FaxField& f : kSipFields) {
        const QString key = QString::fromLatin1(f.key);
        if (f.kind == Kind::Range) {
            described.append({key + QStringLiteral("_start"), quendal::tr(f.label)});
            described.append({key + QStringLiteral("_end"), quendal::tr(f.label)});
        } else if (f.kind == Kind::Password) {
            described.append({key, quendal::tr(f.label), hidden});
        } else {
            described.append({key, quendal::tr(f.label)});
        }
    }
    // Both arms of the choice need the same type, hence the std::function around each; the empty
    // one attaches no formatter to the key.
    for (const auto& [key, label] : voicemail_labels())
        described.append({key, label, key == QLatin1String("vm_password") ? std::function<QString(const QJsonValue&)>(hidden)
                                                                          : std::function<QString(const QJsonValue&)>()});
    described.append({QStringLiteral("api_key"), quendal::tr("API-Key"), hidden});
    described.append({QStringLiteral("poll_interval"), quendal::tr("Abruf alle (Sekunden)")});
    edit_.describe(described);
    edit_.save_async(this, *body, route, {}, [this, sip, sip_password_typed](const edit::Outcome& out) {
        // First in the callback, so that every outcome below, the early returns included, leaves
        // the button usable.
        save_->setEnabled(true);
        switch (out.result) {
        case edit::Result::Saved:
        case edit::Result::Unchanged:
            break;
        case edit::Result::Reload:
            // All field widgets are new after this; the return keeps the code for a successful
            // save from running on a form that was not saved.
            rebuild(out.record);
            Q_EMIT save_finished(false);
            return;
        case edit::Result::Failed:
            settings_host::show_message(this, quendal::tr("Fehler"), out.reply.error(), QStringLiteral("warning"));
            Q_EMIT save_finished(false);
            return;
        case edit::Result::Unknown: // may have arrived: said so, the fields keep their input
            settings_host::show_message(this, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
            Q_EMIT save_finished(false);
            return;
        default: // cancelled: the fields keep their input
            Q_EMIT save_finished(false);
            return;
        }
        // Only a SIP save sends these passwords, so only then may the hint change to
        // "gespeichert".
        if (sip) {
            if (sip_password_typed)
                fields_.value(QStringLiteral("sip_password"))->setPlaceholderText(stored_placeholder());
            voicemail_->saved();
        }
        // Cleared before the new baseline is taken below: it then holds empty text like the
        // fields, and the next save does not send the old password again.
        fields_.value(QStringLiteral("sip_password"))->clear();
        fields_.value(QStringLiteral("api_key"))->clear();
        // The credentials are not kept: the next save compares with the
        // fields as they are now.
        QJsonObject stored = out.record;
        for (const char* secret : {"sip_password", "api_key", "vm_password"})
            stored.remove(QLatin1String(secret));
        QString unused;
        edit_.open(stored, save_body(&unused).value_or(QJsonObject()));
        settings_host::show_message(
            this, quendal::tr("Erfolg"),
            quendal::tr("FAX-Einstellungen gespeichert.\nDer Fax-Dienst übernimmt sie in etwa 20 Sekunden."));
        // 25 s is a little more than the 20 s named in the message, so the check can meet the new
        // settings. Starting a running timer begins its wait anew, so two quick saves lead to one
        // check.
        recheck_->start(interval_ms("fax.STATUS_RECHECK", 25000));
        Q_EMIT save_finished(true);
    });
}

} // namespace quendal
