#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace scanfix {

// A ZIP made by libzip; stored (not deflated) members keep their bytes
// visible, so a test can damage one in place.
QByteArray make_zip(const QList<QPair<QString, QByteArray>>& members, bool store = false);
// A small Word document (DOCX) with one paragraph of text.
QByteArray make_docx(const QString& text);
// The DOCX with one byte of a member's data changed: its CRC no longer fits.
QByteArray crc_broken_docx();
// Images of noise, so that cutting them leaves real gaps.
QByteArray make_image(const char* format, int size = 64);
// Writes data to path; false on failure.
bool write(const QString& path, const QByteArray& data);

} // namespace scanfix


namespace scanfix {
// The file's bytes; empty when it cannot be read.
QByteArray read(const QString& path);
// A complete, sound file of the type the extension names (lower case, one
// of the watcher's 21), at least a few kilobytes where the type allows;
// empty when this machine cannot make it (an image format without plugin).
QByteArray complete_file(const QString& ext);
} // namespace scanfix

namespace scanfix {
// A scanned page of width x height pixels in colour (a page of A4 at 600 dpi
// is 4961 x 7016); empty when this machine cannot write the format.
QByteArray scanned_page(const char* format, int width, int height);
} // namespace scanfix
