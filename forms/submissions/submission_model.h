#pragma once

#include "core/net/servcon.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// Submissions of online forms as the server keeps them: the answers in the
// order the patient gave them, the labels of the form's fields, titles,
// photos, signatures and the PDF copy.
namespace quendal::forms::submissions {

// ---- key order (QJsonObject sorts its keys: field_10 would come before field_2)

// The keys of a JSON object text in the order written (a repeated key keeps
// its first place). Empty when the text is not an object.
QStringList object_key_order(QByteArrayView json);
// For a JSON array text: per element, the raw text of its member `member`
// (empty where the element is no object or lacks it).
QList<QByteArray> member_texts(QByteArrayView array_json, QStringView member);

// The answers of a submission in the order of its `data`: an object, or the
// same object as JSON text (whose order is read from the text). Unreadable
// text gives no answers.
QList<QPair<QString, QJsonValue>> ordered_answers(const QJsonObject& submission);

// A list read from the server with every object `data` replaced by its own
// text, so that the order it was sent in survives QJsonObject.
QJsonArray keep_data_order(const QJsonArray& list, const QByteArray& raw);

// ---- answers

// A non-empty list whose every element is an object with a non-empty `file`.
bool is_photo_list(const QJsonValue& answer);
// The image of a signature ("data:image...,<Base64>"); null when the answer
// is none or does not decode.
QImage signature_image(const QJsonValue& answer);
// An answer as text: "-" for null, blank text and false; numbers as written
// (0 shows "0"); a list of plain values joined by ", "; other lists and
// objects as compact JSON.
QString answer_text(const QJsonValue& answer);

// Field id to label from a definition's `fields` (a list or its JSON text);
// a field without a label maps to its id.
QHash<QString, QString> field_labels(const QJsonObject& definition);

// ---- titles and numbers

// The card title on the patient page: `form_title`, else the definition's
// title (from `titles` by form id), else "Formular #<id>"; without both
// "Unbenanntes Formular".
QString patient_card_title(const QJsonObject& submission, const QHash<QString, QString>& titles);
// The card title on the unassigned page.
QString unassigned_card_title(const QJsonObject& submission);
// The heading of the view dialog.
QString view_heading(const QJsonObject& submission, const std::optional<QJsonObject>& definition);
// The submission's `form_id` as text, empty when it has none.
QString form_id_of(const QJsonObject& submission);
QString id_of(const QJsonObject& submission);

// The patient number of a record: `nr`, else `patnum`, else `patient_number`,
// without leading "?" and "/" and surrounding blanks.
QString patient_number(const QJsonObject& patient);

// ---- the PDF copy

// Strict hexadecimal decoding (two digits per byte); nullopt on an odd
// length or any other character.
std::optional<QByteArray> decode_hex(const QString& text);

// What the PDF answer gave: the bytes, or which message to show.
struct PdfResult {
    enum class Kind { Ok, NotLoaded, Broken } kind = Kind::NotLoaded;
    QByteArray pdf;
    QString reason; // for Broken
};
PdfResult pdf_from_answer(const QJsonValue& answer);

// ---- server calls (blocking; any thread)

// A list read (GET, raw body kept for the key order): `answered` false when
// the server did not answer with a list (no answer, an error status, a page
// that is not JSON), with the reason in `error`; `broken` when the answer
// was JSON but no list of objects.
struct ListRead {
    bool answered = false;
    bool broken = false;
    QJsonArray list;
    QString error;
};
ListRead read_list(const QString& endpoint);
// GET "forms/<id>": the definition, or nullopt.
std::optional<QJsonObject> read_definition(const QString& form_id);

} // namespace quendal::forms::submissions
