#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Word documents written by the tests: a package of the members given, the
// main part's body and relationships filled in.
namespace quendal::test {

using Members = QList<QPair<QString, QByteArray>>;

bool write_zip(const QString& path, const Members& members);
// A .docx whose document.xml body is `body` (WordprocessingML without the
// <w:body> wrapper); images as (relationship id, package name, bytes).
bool write_docx(const QString& path, const QString& body,
                const QList<std::tuple<QString, QString, QByteArray>>& images = {});
QByteArray png_bytes(int width, int height, unsigned colour = 0xff1565c0);

} // namespace quendal::test
