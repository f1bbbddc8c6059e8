#pragma once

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

// The list row's date: ISO and "YYYY-MM-DD HH:MM:SS" dates as
// "DD.MM.YYYY HH:MM" (offset dates in local time), else the first 16 characters.
QString list_date_text(const QString& date);

} // namespace quendal::mailtab
