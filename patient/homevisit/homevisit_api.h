#pragma once

#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>

// The home-visit family's reads and writes of the check list and the
// patient page.
namespace quendal::servcon {

// GET "homevisits/needs_check/count": `count` (0 when the record has none),
// nullopt when the read failed, with its text in `error`.
std::optional<int> home_visits_to_check(QString* error = nullptr);
// GET "homevisits/needs_check/<offset>/<limit>": the page (a list) or the
// failed read.
ApiReply home_visits_to_check_page(int offset, int limit);
// PATCH "homevisit/<id>" {"needs_check": false}.
ApiReply mark_home_visit_checked(qint64 id);
// GET "patients/<patnum>/home-visits": the list or the failed read.
ApiReply patient_home_visits(qint64 patnum);

// An edited visit's save: read again from GET "home-visits" (the visit of
// that id in the list), written by PATCH "home-visits/<id>"; the German
// names of its fields for the question.
edit::Route home_visit_edit_route(const QString& id);
edit::Labels home_visit_labels();
// A new visit: POST "home-visits"; without an answer it is looked for in
// GET "home-visits" (the same patient, date, reason and doctor).
edit::Creation home_visit_creation(const QJsonObject& record);

} // namespace quendal::servcon
