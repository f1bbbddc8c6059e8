#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QStringList>

namespace quendal::assist {

// The target languages of a translation, the first preselected.
const QList<QPair<QString, QString>>& languages();

// POST "ai/translate" with the target (empty: "de") and exactly one source:
// text, else file name, else fax id.
servcon::ApiReply translate(const QString& text, const QString& filename, const QString& fax_id,
                            const QString& target = QStringLiteral("de"));
servcon::ApiReply translate_languages();
// The suggestions of incoming faxes by id; only ids of digits, at most the
// first 100; without any, no request and an empty object.
servcon::ApiReply fax_suggestions(const QStringList& fax_ids);
// Rebuilds the suggestion of one incoming fax.
servcon::ApiReply fax_suggestion_refresh(const QString& fax_id);

}  // namespace quendal::assist
