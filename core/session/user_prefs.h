#pragma once

// The logged-in user's preferences. They live on the practice server and
// follow the user to every workstation; a copy per user and server is kept
// in ~/.quendal/user_prefs.json for when the server can't be reached.
//
//     if (user_prefs::is_loaded())
//         layout = user_prefs::get("pdf_layout", "vertical").toString();
//     user_prefs::set("pdf_layout", "horizontal");   // memory, copy, server
//
// Callable from any thread. Changes go to the server one after the other
// on one background worker, in the order they were made.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>

namespace quendal::user_prefs {

inline constexpr const char* ENDPOINT = "settings/user-preferences";

// "~/.quendal/user_prefs.json".
QString cache_file();
// Keys that older clients kept in ~/.quendal/settings.json.
QStringList legacy_keys();

// "<user>@<server>": the user name (else id, else "unbekannt") and the base
// address without trailing "/"; the user alone without a base address.
QString user_key();

// Whether load() has run in this process.
bool is_loaded();
// Whether the server answered at load().
bool is_online();

// The value, or `fallback` when the key is missing or null.
QJsonValue get(const QString& key, const QJsonValue& fallback = QJsonValue());

// Stores the value (null removes the key); once loaded, rewrites the local
// copy and, with sync, sends {key: value} to the server in the background.
void set(const QString& key, const QJsonValue& value, bool sync = true);

// Like set for several keys, sent in one request.
void update(const QJsonObject& changes, bool sync = true);

QJsonObject all_prefs();

// Forgets the user and the preferences (not loaded).
void reset();

// Once after login: the server's preferences, else the local copy; on a
// server that has none yet, the values older clients kept locally.
QJsonObject load();

// Waits (bounded) until every queued change has been sent. For shutdown and
// tests; true when the queue is empty.
bool wait_synced(std::chrono::milliseconds bound);

} // namespace quendal::user_prefs
