#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The look after an upload that got no answer: the server may have stored
// the document. Every road that uploads a document (the upload page, the
// scan dialog, the scan-folder watcher) asks here before it sends again, so
// one document is stored once.
namespace quendal::intake {

// What was sent, as the look needs it.
struct SentUpload {
    QString name;        // the file name sent
    QString patnum;      // the patient number sent; empty: it went to the inbox
    QDateTime sent_utc;  // when it left
    QByteArray content;  // the bytes sent where they can be compared (PDFs); empty: by the time of arrival
    QStringList known;   // names known to be other documents (confirmed before)
};

struct UploadLook {
    enum class State { Found, Absent, Unreadable };
    State state = State::Absent;
    QString file;   // Found: the server's name for it
    QString reason; // Unreadable: what could not be read (German)
    bool found() const { return state == State::Found; }
};

// Searches where the document can be: the patient's files when a number
// was sent, the inbox, and (the document may have been filed meanwhile) the
// files of the patient that a document of that name belongs to. A candidate
// carries the name (or "<number>_<name>" where the name was taken), is not
// among `known`, arrived no earlier than ten minutes before it was sent (the
// server's clock may differ) and, where content is given, has those bytes.
// Blocks: call it on a worker.
UploadLook look_for_upload(const SentUpload& sent);

// A local file whose upload got no answer: the next upload of the same,
// unchanged file looks for it first and goes under the same key.
struct Unanswered {
    QString key;
    QString patnum;   // where it was sent
    QDateTime sent_utc;
    qint64 size = -1; // the file as it was sent
    QDateTime modified;
};
// The memory of such uploads, by path, for this process; any thread.
void remember_unanswered(const QString& path, const Unanswered& upload);
// The upload remembered for `path` while the file is unchanged; a changed
// or vanished file is forgotten.
std::optional<Unanswered> unanswered_for(const QString& path);
void forget_unanswered(const QString& path);

// Where an upload lands, for the texts: "in den Dokumenten des Patienten"
// when a patient number was sent, else "im Eingang des Archivs".
QString upload_place(const QString& patnum);

// The patient number an upload's metadata sends; empty when none.
QString patnum_of(const QJsonObject& metadata);

} // namespace quendal::intake
