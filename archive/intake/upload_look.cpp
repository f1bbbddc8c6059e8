/*
 * Finds out whether an upload that got no answer is stored on the server after all, and remembers
 * such uploads while the process runs. look_for_upload() goes from place to place, fetches a list
 * of documents in each and has match_in() test the entries by name, date and bytes. Whatever it
 * finds or cannot read ends the look; only an Absent place leads on to the next one. The
 * remembered uploads lie in one hash shared by all threads, so each access to it takes the mutex
 * first.
 */
#include "archive/intake/upload_look.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/time/datetime.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace quendal::intake {

namespace {

// True for the name itself or the name behind one run of digits and an underscore: "17_scan.pdf"
// carries "scan.pdf", "a_scan.pdf" does not. Only the first number is taken off, so
// "12_34_scan.pdf" carries "34_scan.pdf" but not "scan.pdf".
bool carries_name(const QString& file, const QString& name)
{
    static const QRegularExpression numbered(QStringLiteral("^[0-9]+_(.+)$"));
    if (file == name)
        return true;
    const QRegularExpressionMatch m = numbered.match(file);
    return m.hasMatch() && m.captured(1) == name;
}

// The list's entry that is the document sent; empty when none is.
UploadLook match_in(const QJsonArray& list, const SentUpload& sent)
{
    for (const QJsonValue& v : list) {
        const QJsonObject doc = v.toObject();
        const QString file = doc.value(QStringLiteral("file")).toString();
        if (file.isEmpty() || !carries_name(file, sent.name) || sent.known.contains(file))
            continue;
        // With a send at 10:00 UTC an entry created at 09:51 stays in the running and one of 09:49
        // is passed over.
        const std::optional<QDateTime> created = dates::parse_server_datetime(doc.value(QStringLiteral("created")));
        // An entry dated before the send is an older document; one without a
        // date is judged by its content alone.
        if (created && created->toUTC() < sent.sent_utc.addSecs(-600))
            continue;
        // The bytes come last because each comparison costs a download; name and date have thinned
        // out the list by then.
        if (!sent.content.isEmpty()) {
            const servcon::FileReply copy =
                servcon::get_bytes(QStringLiteral("file/") + encode_segment(file), servcon::FileKind::Any);
            if (!copy.ok) {
                // A document gone since the list was made cannot be the one. Any other failure
                // ends the look, because passing over this candidate could report Absent for a
                // stored document and lead to a second copy.
                if (copy.http_status == 404)
                    continue;
                return {UploadLook::State::Unreadable, {},
                        QStringLiteral("Dokument %1 nicht lesbar: %2").arg(file, copy.error)};
            }
            if (copy.bytes != sent.content)
                continue;
        } else if (!created) {
            // With neither bytes nor a date, the name alone is too little to call it the same
            // document.
            continue;
        }
        return {UploadLook::State::Found, file, {}};
    }
    return {};
}

UploadLook look_in(const QString& endpoint, const QString& query, const QString& what, const SentUpload& sent)
{
    const servcon::ApiReply list = servcon::get_json(endpoint, query, servcon::Expect::Array);
    if (!list.ok)
        return {UploadLook::State::Unreadable, {}, QStringLiteral("%1 nicht lesbar: %2").arg(what, list.error())};
    return match_in(list.value.toArray(), sent);
}

UploadLook look_in_patient(const QString& patnum, const SentUpload& sent)
{
    return look_in(QStringLiteral("patfiles/") + encode_segment(patnum), QString(),
                   QStringLiteral("Dokumente des Patienten %1").arg(patnum), sent);
}

} // namespace

UploadLook look_for_upload(const SentUpload& sent)
{
    if (!sent.patnum.isEmpty()) {
        const UploadLook own = look_in_patient(sent.patnum, sent);
        // Found and Unreadable both end the look here.
        if (own.state != UploadLook::State::Absent)
            return own;
    }
    const UploadLook inbox =
        look_in(QStringLiteral("newfilespaged"), QStringLiteral("skip=0&limit=200"), QStringLiteral("Eingang"), sent);
    if (inbox.state != UploadLook::State::Absent)
        return inbox;
    // Filed meanwhile: a document under that very name tells its patient,
    // whose files may hold it (also under a numbered name).
    const servcon::ApiReply info = servcon::get_json(QStringLiteral("fileinfo/") + encode_segment(sent.name),
                                                     QString(), servcon::Expect::Object);
    if (!info.ok) {
        if (info.http_status == 404)
            return {};
        return {UploadLook::State::Unreadable, {},
                QStringLiteral("Dokument %1 nicht lesbar: %2").arg(sent.name, info.error())};
    }
    const QJsonObject doc = info.value.toObject();
    const QString filed_to = servcon::req_text(doc.value(QStringLiteral("patnum")));
    // Not filed with a patient, or filed with the one whose list was searched above: no further
    // list to fetch, so this single record is tested by the same rules.
    if (filed_to.isEmpty() || filed_to == sent.patnum)
        return match_in(QJsonArray{doc}, sent);
    return look_in_patient(filed_to, sent);
}

namespace {

QMutex g_unanswered_lock;
QHash<QString, Unanswered> g_unanswered; // guarded by g_unanswered_lock

} // namespace

void remember_unanswered(const QString& path, const Unanswered& upload)
{
    QMutexLocker lock(&g_unanswered_lock);
    g_unanswered.insert(path, upload);
}

std::optional<Unanswered> unanswered_for(const QString& path)
{
    const QFileInfo fi(path);
    QMutexLocker lock(&g_unanswered_lock);
    const auto it = g_unanswered.constFind(path);
    if (it == g_unanswered.constEnd())
        return std::nullopt;
    // Size and time must both match: a file saved again at the same length has a new time, is
    // forgotten here and counts as a new document.
    if (fi.exists() && it->size == fi.size() && it->modified == fi.lastModified())
        return *it;
    g_unanswered.erase(it);
    return std::nullopt;
}

void forget_unanswered(const QString& path)
{
    QMutexLocker lock(&g_unanswered_lock);
    g_unanswered.remove(path);
}

QString upload_place(const QString& patnum)
{
    return patnum.isEmpty() ? quendal::tr("im Eingang des Archivs") : quendal::tr("in den Dokumenten des Patienten");
}

QString patnum_of(const QJsonObject& metadata)
{
    return servcon::req_text(metadata.value(QStringLiteral("patnum"))).trimmed();
}

} // namespace quendal::intake
