#pragma once

#include <QString>

class QTextCursor;

// The practice's Word letterhead (~/quendal/briefkopf.docx) read into a
// letter: paragraphs with their alignment, indents and run formats, images
// of drawing runs, tables as tab-separated lines, then a rule. Untrusted
// ZIPs are read within caps (per member, in all, image size).
namespace quendal::docx {

inline constexpr qint64 kMaxMemberBytes = 20LL * 1024 * 1024;
inline constexpr qint64 kMaxTotalBytes = 100LL * 1024 * 1024;
inline constexpr int kMaxImageSide = 8000;
inline constexpr int kImageWidth = 400;

struct ImportResult {
    bool ok = false;
    QString error;   // for the user
    QString details; // technical
};

// Writes the document at the cursor (whose document receives the images as
// resources under their package names) and leaves the cursor after the
// closing rule and two line breaks. Nothing is written when the file cannot
// be read; a failure part-way may leave what was written so far.
ImportResult import_docx(const QString& path, QTextCursor& cursor);

} // namespace quendal::docx
