#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The E-Mail tab's pure rules: the folder tree of an account, the list row
// and detail texts, and the HTML clean-up of shown bodies.
namespace quendal::mailtab {

struct FolderNode {
    QString label;  // shown text, with " (<unread>)" when there are unread messages
    QString folder; // what the mailbox operations are given (IMAP: the raw name)
    QList<FolderNode> children;
};

// The four folders every account shows before its listing arrives.
QList<FolderNode> default_folders();

// The account's folders as the tree shows them: filtered by the account's
// `visible_folders`, one folder per special type, nested by the account's
// hierarchy (IMAP: the listing's delimiter; Exchange: `parent`).
QList<FolderNode> folder_tree(const QJsonObject& account, const QJsonArray& entries);

// The label of one folder name: mailbox name decoded, last level, German
// name for the well-known ones.
QString folder_label(const QString& name, const QString& delimiter);

// "Name <address>" with white space reduced; anything else as it stands.
QString format_email_address(const QString& text);

// Takes out what makes mail HTML unreadable in the reading pane.
QString clean_html(const QString& html);

// Whether a text body is HTML after all.
bool looks_like_html(const QString& text);

// A message entry's body: its text and whether it is shown as HTML (the
// entry's type when it names one, else the text's look).
struct MessageBody {
    QString content;
    bool html = false;
};
MessageBody message_body(const QJsonObject& entry);

// The list row's date: ISO and "YYYY-MM-DD HH:MM:SS" dates as
// "DD.MM.YYYY HH:MM" (offset dates in local time), else the first 16 characters.
QString list_date_text(const QString& date);

// The attachment row's second line: "<size> - <content type> • <hint>".
QString attachment_line(qint64 size, const QString& content_type, const QString& name);
bool is_pdf_name(const QString& name);
// Types that run code when the desktop opens them: they open only after a
// question.
bool runs_code(const QString& file_name);
// The extension a temporary copy gets: letters and digits of the name's
// last suffix (at most 10), else none.
QString safe_extension(const QString& name);

// The PatientEmail record that files a shown message to a patient. now is
// used when the message's date cannot be read.
QJsonObject patient_email_record(const QJsonObject& entry, const QString& patnum, const QJsonValue& account_email,
                                 const QString& folder, const QDateTime& now);

} // namespace quendal::mailtab
