#pragma once

#include <QByteArray>
#include <QList>
#include <QPageSize>

namespace fixtures {

// A PDF written by Qt with one page per size; each page carries its number
// and a red square of 100 pt at (100 pt, 100 pt) from the top left.
QByteArray make_pdf(const QList<QPageSize>& sizes);

// A4, A5 landscape and Letter.
QByteArray three_pages();
QList<QSizeF> three_page_sizes_pt();

QByteArray pages_a4(int count);

// Hand-written pages whose size comes from their dictionary: rotated, cropped,
// inherited from the page tree and in a user unit of 2 pt.
QByteArray boxed_pages();
QList<QSizeF> boxed_page_sizes_pt();

// A structurally sound PDF whose page tree is empty.
QByteArray no_pages();
QByteArray garbage();
// The first part of a real PDF, cut before its page tree and trailer.
QByteArray truncated();

} // namespace fixtures
