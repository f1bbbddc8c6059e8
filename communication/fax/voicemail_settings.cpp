/*
 * Builds the settings form for the answering machine and the AI telephone, and turns it back into
 * JSON for saving. The constructor fills the fields from the stored configuration and its
 * defaults, then asks the server on workers for the voice service's availability and the state of
 * the greeting. Listening, uploading and resetting act on the server at once, while the fields
 * take effect only through data(), with saved() to be called after a successful save. The
 * functions in voicemail_text turn replies into display text and hold no state. download_and_play
 * is shared with the voicemail dialog.
 */
#include "communication/fax/voicemail_settings.h"

#include "communication/fax/fax_settings_api.h"
#include "core/audio.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace quendal {

namespace {

// A function rather than a constant, so that the text is translated at each call and not during
// static initialisation, when no translation may be loaded yet.
const QString kStoredPlaceholder()
{
    return quendal::tr("gespeichert – leer lassen, um es zu behalten");
}

// One entry of a combo box: key is the value stored in the configuration, text the untranslated
// label.
struct Choice {
    const char* key;
    const char* text;
};

// tr_noop only marks the labels for translation; choice_box translates them when the box is built.
// The keys are what data() returns and what update_enabled compares against, so renaming one
// affects both. The first entry of each list doubles as the choice for an unknown stored value, so
// the order matters too.
const Choice kModes[] = {{"aufnahme", tr_noop("Anrufbeantworter – Anrufer spricht eine Nachricht auf")},
                         {"ki", tr_noop("KI-Telefon – nimmt das Anliegen im Gespräch auf (mittwald)")}};
const Choice kAi[] = {{"eigen", tr_noop("Eigener KI-Server (Whisper)")}, {"mittwald", tr_noop("mittwald (Whisper large v3)")}};
const Choice kTts[] = {{"espeak", tr_noop("Computerstimme (auf dem Praxis-Server)")},
                       {"mittwald", tr_noop("Natürliche Stimme (mittwald)")}};
const Choice kVoices[] = {{"serena", tr_noop("Serena (weiblich)")},     {"vivian", tr_noop("Vivian (weiblich)")},
                          {"ono_anna", tr_noop("Anna (weiblich, hell)")}, {"sohee", tr_noop("Sohee (weiblich)")},
                          {"aiden", tr_noop("Aiden (männlich, tief)")},   {"dylan", tr_noop("Dylan (männlich)")},
                          {"eric", tr_noop("Eric (männlich)")},           {"ryan", tr_noop("Ryan (männlich)")},
                          {"uncle_fu", tr_noop("Fu (männlich, älter)")}};

// The array is taken by reference so that N is deduced and the loop covers the whole list.
// findData gives -1 for an unknown value, which max turns into index 0.
template <std::size_t N>
QComboBox* choice_box(const Choice (&choices)[N], const QString& current, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    for (const Choice& c : choices)
        box->addItem(quendal::tr(c.text), QString::fromLatin1(c.key));
    // A stored value that matches no entry selects the first.
    box->setCurrentIndex(std::max(0, box->findData(current)));
    return box;
}

// Zero stands for "not set" and is replaced by the fallback, which works because no range used in
// this form includes 0. Other values are clamped by the spin box: with 15 to 600 and fallback 120,
// a stored 0 shows 120, 10 shows 15 and 900 shows 600.
QSpinBox* spin(int min, int max, int value, int fallback, const QString& suffix, QWidget* parent)
{
    auto* s = new QSpinBox(parent);
    // The range must come before the value. A new QSpinBox allows 0 to 99, so a value of 120 set
    // first would be cut to 99.
    s->setRange(min, max);
    s->setSuffix(suffix);
    s->setValue(value == 0 ? fallback : value);
    return s;
}

QLabel* note(const QString& text, const QString& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return l;
}

QLabel* heading(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; margin-top: 10px;"));
    return l;
}

} // namespace

// Fetches a recording on a worker and plays it with owner as the player's key, which is why owners
// call stop_for(this) when they go away. A failure is shown to the user here, so ended needs no
// message of its own; it gets the error text, empty after a normal playback, and serves to
// re-enable buttons or emit signals.
void download_and_play(QWidget* owner, const QString& path, std::function<void(const QString& error)> ended)
{
    WorkerKeeper::instance().run<fax::Transfer>(
        owner, [path] { return fax::_download(path); },
        [owner, ended = std::move(ended)](fax::Transfer t) {
            // A failed download never reaches the player, so ended has to be called here, or a
            // caller waiting to re-enable its button would wait for good.
            if (!t.ok()) {
                msg::warning(owner, t.error, quendal::tr("Anhören"));
                ended(t.error);
                return;
            }
            // ended is copied into the inner callback because that one runs when playback
            // finishes, after the surrounding function has returned.
            audio::player::play(t.bytes, owner, [owner, ended](const audio::PlaybackResult& r) {
                if (!r.error.isEmpty())
                    msg::warning(owner, r.error, quendal::tr("Anhören"));
                ended(r.error);
            });
        });
}

namespace voicemail_text {

// Checks run from the least to the most settled state: no usable reply, change in progress, no
// greeting, greeting present.
QString greeting_state(const servcon::ApiReply& reply)
{
    if (reply.is_error() || !reply.value.isObject())
        return quendal::tr("Ansage: Stand nicht abrufbar.");
    const QJsonObject o = reply.object();
    // Tested before exists, so that a greeting still being taken over is reported as pending
    // whether or not an older one is there.
    if (o.value(QStringLiteral("pending")).toBool())
        return quendal::tr("Ansage: wird übernommen …");
    if (!o.value(QStringLiteral("exists")).toBool())
        return quendal::tr("Ansage: noch keine (wird beim Einschalten erzeugt). Ohne Ansage gibt es nur einen Signalton.");
    const QString source = o.value(QStringLiteral("source")).toString() == QLatin1String("upload")
        ? quendal::tr("eigene Aufnahme")
        : quendal::tr("Standardansage");
    // Rounded to the nearest whole second, halves upward: 12.4 shows as 12 and 12.5 as 13. A
    // missing value reads as 0.
    const qint64 seconds = std::llround(o.value(QStringLiteral("seconds")).toDouble());
    return quendal::tr("Ansage: ") + source + QStringLiteral(", ") + QString::number(seconds) + quendal::tr(" Sekunden");
}

// Returns the text and its color together, so that the label's wording and color cannot drift
// apart. An unreachable service and one not enabled share the warning color but differ in wording.
std::pair<QString, QString> voice_state(const servcon::ApiReply& reply)
{
    if (reply.is_error() || !reply.value.isObject())
        return {quendal::tr("mittwald: Stand nicht abrufbar (KI-Server nicht erreichbar)."), QStringLiteral("#b45309")};
    if (reply.object().value(QStringLiteral("available")).toBool())
        return {quendal::tr("mittwald: für diese Praxis freigeschaltet."), QStringLiteral("#2e7d32")};
    return {quendal::tr("mittwald: für diese Praxis nicht freigeschaltet – die mittwald-Optionen wirken erst nach der "
                        "Freischaltung durch Havrel (bis dahin Computerstimme bzw. Nachricht aufnehmen)."),
            QStringLiteral("#b45309")};
}

// Makes one line of a multi-line input: "Guten Tag,\n\n  hier " becomes "Guten Tag, hier". Text of
// nothing but whitespace becomes empty, which the form's placeholders describe as the standard
// wording.
QString collapse(const QString& text)
{
    // Static, so the pattern is compiled once. The replacement below works on a copy because
    // QString::replace changes the string it is called on.
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    return QString(text).replace(spaces, QStringLiteral(" ")).trimmed();
}

} // namespace voicemail_text

// Every child widget is created before the signals are connected and before the two server reads
// start, because the slots and reply handlers use the member pointers without checking them.
VoicemailSettingsBox::VoicemailSettingsBox(const QJsonObject& config, const QJsonObject& defaults, QWidget* parent)
    : QWidget(parent)
{
    // Captures by reference, which is fine only because it is used within the constructor; it must
    // not be passed to a slot or a worker.
    auto value = [&](const char* key, const QJsonValue& fallback) {
        return fax::config_value(config, defaults, QString::fromLatin1(key), fallback);
    };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(heading(quendal::tr("Anrufbeantworter"), this));
    layout->addWidget(note(
        quendal::tr("Nimmt Nachrichten auf, schreibt sie per KI mit und legt eine Aufgabe für die Rezeption an (Anliegen und "
                    "Patient werden vorgeschlagen, ohne Einschätzung der Dringlichkeit).\nFritzbox: ein weiteres IP-Telefon "
                    "anlegen (z.B. „{app} AB“), dessen Benutzername und Kennwort hier eintragen. Dann unter Telefonie › "
                    "Rufbehandlung bzw. beim Praxisanschluss eine Rufumleitung zu diesem Gerät einrichten, z.B. außerhalb der "
                    "Sprechzeiten oder wenn nach 20 Sekunden niemand abnimmt."),
        QStringLiteral("#7f8c8d"), this));

    auto* form = new QFormLayout;
    enabled_ = new QCheckBox(quendal::tr("Anrufbeantworter einschalten"), this);
    enabled_->setChecked(value("vm_enabled", false).toBool());
    form->addRow(enabled_);
    username_ = new QLineEdit(value("vm_username", QString()).toString(), this);
    username_->setPlaceholderText(quendal::tr("Benutzername der zweiten Nebenstelle (nicht die des Faxes)"));
    form->addRow(quendal::tr("Benutzername"), username_);
    auth_username_ = new QLineEdit(value("vm_auth_username", QString()).toString(), this);
    auth_username_->setPlaceholderText(quendal::tr("nur falls abweichend vom Benutzernamen"));
    form->addRow(quendal::tr("Anmeldename"), auth_username_);
    // Starts empty on purpose: the configuration only says whether a password is set, and the
    // placeholder tells the user so. data() relies on this to tell a new password from an
    // untouched field.
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(config.value(QStringLiteral("vm_password_set")).toBool() ? kStoredPlaceholder()
                                                                                          : quendal::tr("Kennwort"));
    form->addRow(quendal::tr("Kennwort"), password_);
    // The last but one number in each spin call repeats the default given to value(), so a missing
    // key and a stored 0 lead to the same setting. Keep the two equal when changing one.
    max_seconds_ = spin(15, 600, value("vm_max_seconds", 120).toInt(), 120, quendal::tr(" Sekunden je Nachricht"), this);
    form->addRow(quendal::tr("Höchstens"), max_seconds_);
    keep_days_ = spin(1, 365, value("vm_keep_days", 30).toInt(), 30, quendal::tr(" Tage aufbewahren (der Text bleibt)"), this);
    form->addRow(quendal::tr("Aufnahmen"), keep_days_);
    greeting_text_ = new QPlainTextEdit(value("vm_greeting_text", QString()).toString(), this);
    greeting_text_->setPlaceholderText(quendal::tr("leer = Standardansage mit Praxisname, Bitte um Name, Geburtsdatum, "
                                                   "Telefonnummer und Anliegen, Hinweis auf 112 und 116117"));
    greeting_text_->setFixedHeight(70);
    form->addRow(quendal::tr("Text der Ansage"), greeting_text_);
    layout->addLayout(form);

    auto* greeting_row = new QHBoxLayout;
    greeting_ = new QLabel(quendal::tr("Ansage: …"), this);
    greeting_->setTextFormat(Qt::PlainText);
    greeting_->setWordWrap(true);
    listen_ = new QPushButton(quendal::tr("Anhören"), this);
    upload_ = new QPushButton(quendal::tr("Eigene Ansage hochladen …"), this);
    standard_ = new QPushButton(quendal::tr("Standardansage"), this);
    greeting_row->addWidget(greeting_, 1);
    greeting_row->addWidget(listen_);
    greeting_row->addWidget(upload_);
    greeting_row->addWidget(standard_);
    layout->addLayout(greeting_row);
    layout->addWidget(note(
        quendal::tr("Die Standardansage liest der Server mit der unten gewählten Stimme vor (Computerstimme oder natürliche "
                    "Stimme von mittwald). Alternativ eine selbst aufgenommene Ansage hochladen (WAV, MP3, OGG oder FLAC, bis "
                    "90 Sekunden). Bitte in der Ansage auf 112 und 116117 hinweisen."),
        QStringLiteral("#7f8c8d"), this));

    layout->addWidget(heading(quendal::tr("Telefon mit KI (mittwald)"), this));
    auto* ki = new QFormLayout;
    // The default keys here are also the first entries of their lists, so a missing value and an
    // unknown one select the same entry.
    mode_ = choice_box(kModes, value("vm_mode", QStringLiteral("aufnahme")).toString(), this);
    ki->addRow(quendal::tr("Betriebsart"), mode_);
    ai_ = choice_box(kAi, value("vm_ai", QStringLiteral("eigen")).toString(), this);
    ki->addRow(quendal::tr("Spracherkennung"), ai_);
    tts_ = choice_box(kTts, value("vm_tts", QStringLiteral("espeak")).toString(), this);
    ki->addRow(quendal::tr("Stimme der Ansage"), tts_);
    auto* voice_row = new QHBoxLayout;
    voice_choice_ = choice_box(kVoices, value("vm_voice", QStringLiteral("serena")).toString(), this);
    preview_ = new QPushButton(quendal::tr("Hörprobe"), this);
    preview_->setToolTip(quendal::tr("Spricht einen Beispielsatz mit dieser Stimme (ohne Patientendaten)"));
    voice_row->addWidget(voice_choice_, 1);
    voice_row->addWidget(preview_);
    ki->addRow(quendal::tr("Stimme"), voice_row);
    intro_ = new QPlainTextEdit(value("ki_intro_text", QString()).toString(), this);
    intro_->setPlaceholderText(quendal::tr("leer = Begrüßung mit Praxisname, Hinweis „künstliche Intelligenz“, Aufzeichnung "
                                           "und 112, dann „Wie kann ich Ihnen helfen?“"));
    intro_->setFixedHeight(70);
    ki->addRow(quendal::tr("Begrüßung"), intro_);
    pause_ = spin(1, 4, value("ki_pause_seconds", 2).toInt(), 2, quendal::tr(" s Stille beenden einen Satz des Anrufers"), this);
    ki->addRow(quendal::tr("Sprechpause"), pause_);
    max_minutes_ = spin(2, 15, value("ki_max_minutes", 5).toInt(), 5, quendal::tr(" Minuten je Gespräch höchstens"), this);
    ki->addRow(quendal::tr("Dauer"), max_minutes_);
    layout->addLayout(ki);

    // Holds a neutral placeholder until the availability reply replaces both its text and its
    // color.
    voice_ = note(quendal::tr("mittwald: …"), QStringLiteral("#7f8c8d"), this);
    layout->addWidget(voice_);
    layout->addWidget(note(
        quendal::tr("KI-Telefon: Der Anrufer hört zuerst, dass er mit einer KI spricht, dass das Gespräch aufgezeichnet wird, "
                    "und den Hinweis auf 112. Die KI fragt Anliegen, Name, Geburtsdatum und Rückrufnummer ab, fasst zusammen "
                    "und legt eine Aufgabe „KI-Telefon · …“ an. Sie berät nicht, gibt keine Auskünfte und schätzt keine "
                    "Dringlichkeit ein. Fällt sie aus, nimmt der Anrufbeantworter eine Nachricht auf."),
        QStringLiteral("#7f8c8d"), this));
    layout->addWidget(note(
        quendal::tr("Datenschutz: Mit „mittwald“ gehen Stimme und Inhalt der Anrufe an mittwald (Rechenzentrum in Deutschland, "
                    "keine Speicherung der Inhalte, Protokolle mit Metadaten). Für echte Patientenanrufe erst einschalten, wenn "
                    "der Datenschutzbeauftragte zugestimmt hat (C5-Testat nach § 393 SGB V, Vereinbarung nach § 203 StGB, "
                    "ergänzter AV-Vertrag). Havrel muss die Funktion für die Praxis freischalten."),
        QStringLiteral("#b45309"), this));

    for (QComboBox* box : {mode_, tts_, ai_})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { update_enabled(); });
    // The boxes got their stored selection before the connections were made, so no signal has
    // reached update_enabled yet. Without this call the dependent fields would all start enabled.
    update_enabled();

    connect(listen_, &QPushButton::clicked, this, [this] { play(fax::greeting_audio_path()); });
    connect(preview_, &QPushButton::clicked, this,
            [this] { play(fax::voice_preview_path(voice_choice_->currentData().toString())); });
    // Uploading and resetting bypass the form's save: they change the greeting on the server
    // straight away.
    connect(upload_, &QPushButton::clicked, this, [this] { upload(); });
    connect(standard_, &QPushButton::clicked, this, [this] { reset_greeting(); });

    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax::voicemail_voice(); },
                                                    [this](servcon::ApiReply reply) {
                                                        // Availability only changes this notice. The options
                                                        // stay selectable when the service is not enabled,
                                                        // so they can be set beforehand.
                                                        const auto [text, color] = voicemail_text::voice_state(reply);
                                                        voice_->setText(text);
                                                        voice_->setStyleSheet(QStringLiteral("color: %1;").arg(color));
                                                        Q_EMIT voice_read();
                                                    });
    read_greeting();
}

// Stops a greeting or voice sample still playing for this widget, whose playback callback refers
// to it.
VoicemailSettingsBox::~VoicemailSettingsBox()
{
    audio::player::stop_for(this);
}

// Greeting text, pause and duration belong to the AI conversation alone. Disabling them does not
// clear them, and data() still returns their values, so switching the mode back and forth loses
// nothing.
void VoicemailSettingsBox::update_enabled()
{
    const bool ki = mode_->currentData().toString() == QLatin1String("ki");
    const bool mittwald_voice = tts_->currentData().toString() == QLatin1String("mittwald");
    for (QWidget* w : std::initializer_list<QWidget*>{intro_, pause_, max_minutes_})
        w->setEnabled(ki);
    // The voice is needed either by the AI conversation or by the natural voice for the greeting.
    // With the plain recording mode and the computer voice, both the choice and its sample are
    // disabled.
    voice_choice_->setEnabled(ki || mittwald_voice);
    preview_->setEnabled(ki || mittwald_voice);
}

// Runs at construction and again after an upload or a reset, so two reads can overlap.
void VoicemailSettingsBox::read_greeting()
{
    const quint64 token = greeting_token_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax::voicemail_greeting(); },
                                                    [this, token](servcon::ApiReply reply) {
                                                        // Only the newest read may write the label. If an
                                                        // upload starts a second read while the first is
                                                        // under way, a late first reply is dropped here and
                                                        // cannot put the old state back; greeting_read is
                                                        // not emitted for it either.
                                                        if (!greeting_token_.is_current(token))
                                                            return;
                                                        greeting_->setText(voicemail_text::greeting_state(reply));
                                                        Q_EMIT greeting_read();
                                                    });
}

void VoicemailSettingsBox::play(const QString& path)
{
    download_and_play(this, path, [this](const QString& error) { Q_EMIT playback_ended(error); });
}

void VoicemailSettingsBox::upload()
{
    const QString path = dialogs::open_file(this, quendal::tr("Ansage wählen"), QString(),
                                            quendal::tr("Audio (*.wav *.mp3 *.ogg *.flac)"));
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty())
        return;
    // Blocks a second upload while one is running; the reply handler enables the button again
    // before it looks at the result, so a failure leaves it usable.
    upload_->setEnabled(false);
    WorkerKeeper::instance().run<fax::Transfer>(this, [path] { return fax::upload_greeting(path); },
                                                [this](fax::Transfer t) {
                                                    upload_->setEnabled(true);
                                                    if (!t.ok()) {
                                                        msg::warning(this, t.error, quendal::tr("Ansage"));
                                                        return;
                                                    }
                                                    msg::info(this,
                                                              quendal::tr("Hochgeladen. Der Server übernimmt die Ansage in "
                                                                          "etwa 20 Sekunden."),
                                                              quendal::tr("Ansage"));
                                                    // The message above is shown first, so the state is
                                                    // read after the user has closed it. The server may
                                                    // still be taking the file over by then, which
                                                    // greeting_state shows as pending.
                                                    read_greeting();
                                                });
}

void VoicemailSettingsBox::reset_greeting()
{
    standard_->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax::voicemail_greeting_reset(); },
                                                    [this](servcon::ApiReply reply) {
                                                        standard_->setEnabled(true);
                                                        if (reply.is_error())
                                                            msg::warning(this, reply.error(), quendal::tr("Ansage"));
                                                        // Read again even after an error, so the label shows
                                                        // what the server actually holds and not what the
                                                        // reset was meant to achieve.
                                                        read_greeting();
                                                    });
}

// Collects all fields, including disabled ones, under the same keys the constructor reads. Names
// are trimmed and the two longer texts reduced to one line; combo boxes give their key, not the
// translated label.
QJsonObject VoicemailSettingsBox::data() const
{
    QJsonObject d{
        {QStringLiteral("vm_enabled"), enabled_->isChecked()},
        {QStringLiteral("vm_username"), username_->text().trimmed()},
        {QStringLiteral("vm_auth_username"), auth_username_->text().trimmed()},
        {QStringLiteral("vm_max_seconds"), max_seconds_->value()},
        {QStringLiteral("vm_keep_days"), keep_days_->value()},
        {QStringLiteral("vm_greeting_text"), voicemail_text::collapse(greeting_text_->toPlainText())},
        {QStringLiteral("vm_mode"), mode_->currentData().toString()},
        {QStringLiteral("vm_ai"), ai_->currentData().toString()},
        {QStringLiteral("vm_tts"), tts_->currentData().toString()},
        {QStringLiteral("vm_voice"), voice_choice_->currentData().toString()},
        {QStringLiteral("ki_intro_text"), voicemail_text::collapse(intro_->toPlainText())},
        {QStringLiteral("ki_pause_seconds"), pause_->value()},
        {QStringLiteral("ki_max_minutes"), max_minutes_->value()},
    };
    // The key is left out when nothing was typed, in keeping with the placeholder's promise that
    // an empty field keeps the stored password. The password is not trimmed, since spaces may
    // belong to it.
    if (!password_->text().isEmpty())
        d.insert(QStringLiteral("vm_password"), password_->text());
    return d;
}

// To be called once the values from data() have been stored. It clears a typed password so that
// the next data() does not send it again, and switches the placeholder to "stored". With an empty
// field nothing was sent, so the placeholder already fits and stays.
void VoicemailSettingsBox::saved()
{
    if (password_->text().isEmpty())
        return;
    password_->clear();
    password_->setPlaceholderText(kStoredPlaceholder());
}

} // namespace quendal
