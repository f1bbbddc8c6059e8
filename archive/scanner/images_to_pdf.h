#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quendal::scan {

// Joins page images into one PDF, one page per image in the given order,
// each page as large as the image at `dpi`. Colour and grey pages are
// embedded as JPEG (quality 94), line art losslessly; transparency and
// palettes become RGB. The output path, or nothing (no images, or an error,
// which is logged).
std::optional<QString> images_to_pdf(const QStringList& paths, const QString& output, int dpi = 300);

} // namespace quendal::scan
