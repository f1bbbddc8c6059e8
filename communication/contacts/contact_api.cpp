/*
 * Holds the address book's server calls and the rules a contact must pass before it is saved. A
 * picked file goes through read_picture(), which converts a HEIC photo where it can, and on to
 * contact_extract(), which uploads it and turns failures into an {"error": message} object.
 * contact_matches() asks for possible duplicates and treats a failed request like no matches.
 * check() combines the e-mail and birthday rules and reports the first problem together with its
 * field.
 */
#include "communication/contacts/contact_api.h"

#include "core/i18n/i18n.h"
#include "core/image/image_converter.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace quendal::contacts {

namespace {

const Logger& contact_api_log()
{
    static const Logger logger("quendal.contacts");
    return logger;
}

// Judges by the extension alone and does not read the content: "scan.pdf" gives "application/pdf",
// an unknown extension the general binary type.
QByteArray content_type_for(const QString& path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return "application/octet-stream";
    return type.name().toLatin1();
}

QJsonObject error(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

} // namespace

const QStringList& field_names()
{
    static const QStringList names{
        "title",         "prename",         "name",           "gender",      "birthday",     "name_praxis",
        "specialization", "web",            "street",         "location",    "phone",        "fax",
        "mobil",         "email",           "street_privat",  "location_privat", "phone_privat", "mobil_privat",
        "fax_privat",    "email_privat",    "desc",           "rating"};
    return names;
}

// Returns display text for one field. A value that is neither number nor string gives an empty
// text, as does a missing field.
QString field_text(const QJsonObject& record, const QString& field)
{
    const QJsonValue v = record.value(field);
    // Fifteen digits keep a phone number stored as a JSON number whole: 4930123456 stays
    // "4930123456", where the default of six digits would give "4.93012e+09".
    QString text = v.isDouble() ? QString::number(v.toDouble(), 'g', 15) : v.toString();
    if (text == QLatin1String("None") || text == QLatin1String("null"))
        text.clear();
    if (field == QLatin1String("birthday")) {
        // Without an end anchor a time part is dropped: "1980-02-01T00:00:00" becomes
        // "01.02.1980". Text of another form stays as it is.
        static const QRegularExpression iso(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})"));
        const QRegularExpressionMatch m = iso.match(text);
        if (m.hasMatch())
            text = m.captured(3) + QLatin1Char('.') + m.captured(2) + QLatin1Char('.') + m.captured(1);
    }
    return text;
}

// Blocks until the upload has ended or timed out. The result has three forms: the server's record,
// an object with "error", or an empty object when a success status came without a record.
QJsonObject contact_extract(const QString& path, const QString& kind, const std::optional<qint64>& exclude_id,
                            std::chrono::milliseconds timeout)
{
    // Opening the file first yields the system's own reason for the message, before a request is
    // built.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return error(quendal::tr("Die Datei konnte nicht gelesen werden: ") + probe.errorString());
    probe.close();
    auto body = std::make_shared<http::MultipartBody>();
    // The name without line breaks: it goes into a header line (quotes and
    // non-ASCII names are the multipart body's business).
    QString name = QFileInfo(path).fileName();
    name.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    if (!body->add_file_from_disk(QStringLiteral("file"), name, path, content_type_for(path)))
        return error(quendal::tr("Die Datei konnte nicht gelesen werden: ") + probe.errorString());
    body->add_field(QStringLiteral("kind"), kind.toUtf8());
    if (exclude_id)
        body->add_field(QStringLiteral("exclude_id"), QByteArray::number(*exclude_id));
    servcon::TransferOptions options;
    options.timeout = timeout;
    // send_upload runs the silent re-login on a 401 and repeats once.
    const servcon::UploadReply r =
        servcon::send_upload("POST", QStringLiteral("contacts/extract"), body, options, servcon::Expect::Object);
    if (r.ok)
        return r.object();
    const int status = r.http_status;
    // Status 0 means that no HTTP answer came. It is handled before the status codes, and a
    // timeout gets its own message because trying again may help.
    if (status == 0) {
        contact_api_log().log(LogLevel::Warning, QStringLiteral("contacts/extract: %1").arg(r.error()));
        if (r.timed_out)
            return error(quendal::tr("Das Lesen hat zu lange gedauert. Bitte erneut versuchen."));
        return error(quendal::tr("Der {app}-Server ist nicht erreichbar."));
    }
    // A 2xx that is not a record (a proxy's page) holds no contact: the
    // dialog says so.
    if (status >= 200 && status < 300)
        return QJsonObject();
    // Reached when the session is still refused after the re-login that send_upload() runs.
    if (status == 401)
        return error(quendal::tr("Die Sitzung ist abgelaufen. Bitte neu anmelden."));
    if (status == 404)
        return error(quendal::tr("Der Server kann noch keine Visitenkarten lesen. Bitte den Server aktualisieren."));
    // The server's own words take precedence. A refusal that is no object, or a "detail" that is
    // empty or no string, falls through to the general message, such as "Fehler 500 vom Server."
    const QJsonValue detail = r.refusal.toObject().value(QStringLiteral("detail"));
    if (detail.isString() && !detail.toString().isEmpty())
        return error(detail.toString());
    return error(quendal::tr("Fehler {0} vom Server.").replace(QStringLiteral("{0}"), QString::number(status)));
}

QString kind_for(const QString& path)
{
    return path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive) ? QStringLiteral("brief")
                                                                     : QStringLiteral("visitenkarte");
}

bool readable_picture(const QString& path)
{
    static const QStringList extensions{"jpg", "jpeg", "png", "heic", "webp", "pdf", "tif", "tiff"};
    // suffix() is the part after the last dot, so "karte.v2.JPG" is tested as "jpg".
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

QJsonObject read_picture(const QString& path, const QString& kind, const std::optional<qint64>& exclude_id,
                         std::chrono::milliseconds timeout)
{
    if (!image::is_heic(path))
        return contact_extract(path, kind, exclude_id, timeout);
    // The folder and the copy go when this scope ends, after the reading.
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("kalvoria_karte_XXXXXX")));
    // Keeps the picked path unless the conversion succeeds, so the reading goes ahead without a
    // temporary folder or a converter. After a conversion the upload carries the name "karte.jpg"
    // and the matching content type.
    QString send = path;
    if (dir.isValid()) {
        const QString target = dir.filePath(QStringLiteral("karte.jpg"));
        const std::shared_ptr<image::ImageConverter> c = image::converter();
        if (c && c->heic_to_jpeg(path, target))
            send = target;
        else
            contact_api_log().log(LogLevel::Warning, QStringLiteral("HEIC nicht umgewandelt, sende %1").arg(QFileInfo(path).fileName()));
    }
    return contact_extract(send, kind, exclude_id, timeout);
}

QJsonArray contact_matches(const QJsonObject& contact, const std::optional<qint64>& exclude_id)
{
    // Without an id the key is sent as null, whereas contact_extract() leaves its field out. The
    // id travels as a double, which is exact up to 2^53.
    const QJsonObject body{{QStringLiteral("contact"), contact},
                           {QStringLiteral("exclude_id"), exclude_id ? QJsonValue(double(*exclude_id)) : QJsonValue()}};
    const servcon::ApiReply read =
        servcon::send_request("POST", QStringLiteral("contacts/matches"), QJsonValue(body), std::chrono::seconds(15))
            .expect(servcon::Expect::Object);
    // The check only warns: without it the save goes on as without matches.
    if (!read.ok)
        return {};
    // A missing "matches", or one that is no array, gives an empty array.
    return read.object().value(QStringLiteral("matches")).toArray();
}

bool email_ok(const QString& email)
{
    static const QRegularExpression rule(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z"));
    return rule.match(email).hasMatch();
}

// Tests the form alone: "31.2.1980" passes and "1.2.80" fails. Whether the day exists is left to
// birthday_exists().
bool birthday_ok(const QString& birthday)
{
    static const QRegularExpression rule(QStringLiteral("^\\d{1,2}\\.\\d{1,2}\\.\\d{4}\\z"));
    return rule.match(birthday).hasMatch();
}

bool birthday_exists(const QString& birthday)
{
    const QStringList parts = birthday.split(QLatin1Char('.'));
    // The count is tested first, since the indexes need three parts. A part that is no number
    // becomes 0, which gives no valid date; "31.02.1980" fails as well, while "29.02.2024" passes.
    return parts.size() == 3 && QDate(parts[2].toInt(), parts[1].toInt(), parts[0].toInt()).isValid();
}

// Stops at the first problem, so the order of the tests decides which message the user sees and
// which field gets the focus. Either a name or a practice is enough; e-mail addresses and birthday
// may be empty.
std::optional<Problem> check(const QJsonObject& data)
{
    // Trims for the tests only; the record itself is not changed. A value that is no string counts
    // as empty.
    const auto text = [&data](const char* key) { return data.value(QLatin1String(key)).toString().trimmed(); };
    if (text("name").isEmpty() && text("name_praxis").isEmpty())
        return Problem{quendal::tr("Bitte einen Namen oder eine Praxis/Einrichtung eintragen."), QStringLiteral("name")};
    for (const char* key : {"email", "email_privat"})
        if (!text(key).isEmpty() && !email_ok(text(key)))
            return Problem{quendal::tr("Die E-Mail-Adresse sieht nicht gültig aus."), QLatin1String(key)};
    // The form is tested before the calendar, so "1.2.80" brings the hint on the format and
    // "31.02.1980" the message that there is no such day.
    if (!text("birthday").isEmpty() && !birthday_ok(text("birthday")))
        return Problem{quendal::tr("Geburtstag bitte als TT.MM.JJJJ eingeben."), QStringLiteral("birthday")};
    if (!text("birthday").isEmpty() && !birthday_exists(text("birthday")))
        return Problem{quendal::tr("Diesen Geburtstag gibt es nicht."), QStringLiteral("birthday")};
    return std::nullopt;
}

} // namespace quendal::contacts
