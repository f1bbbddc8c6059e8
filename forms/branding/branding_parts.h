#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QString>

// Small building blocks shared by the branding tab and its dialogs.
namespace quendal::forms::branding_parts {

// The dynamic property the style sheet keys its looks on.
inline constexpr const char* kRole = "role";

// A plain, word-wrapped label, optionally with a role for the style sheet.
inline QLabel* label(const QString& text, const char* role = nullptr)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (role)
        l->setProperty(kRole, QString::fromLatin1(role));
    return l;
}

// A text value of the record, empty for anything that is not text.
inline QString text_of(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace quendal::forms::branding_parts
