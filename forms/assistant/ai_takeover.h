#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace quendal::forms {

// New fields appended after `existing`: ids "field_<n>" from one more than
// the largest such id in use, and their condition references to each other
// moved along (the later of two equal old ids wins). Others stay.
QJsonArray _renumber_fields(QJsonArray new_fields, const QJsonArray& existing);

// The note on how a template was read ("" without a `template` object).
QString template_note(const QJsonObject& result);

} // namespace quendal::forms
