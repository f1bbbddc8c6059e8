#pragma once

#include <QByteArray>
#include <QList>
#include <QPageSize>

#include <functional>

class QPainter;

namespace fixtures {

// A PDF written by Qt with one page per size; each page carries its number
// and a red square of 100 pt at (100 pt, 100 pt) from the top left.
QByteArray make_pdf(const QList<QPageSize>& sizes);

// A4, A5 landscape and Letter.
QByteArray three_pages();
QList<QSizeF> three_page_sizes_pt();

QByteArray pages_a4(int count);

// `count` A4 pages written by Qt at one device unit per point, each drawn by
// `draw` (the painter, the page counted from 0).
QByteArray painted_a4(int count, const std::function<void(QPainter&, int)>& draw);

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

namespace fixtures {

// Hand-written PDFs with a correct cross-reference table. `objects` are the
// bodies of objects 1..n; object 1 is the catalog.
QByteArray assemble(const QList<QByteArray>& objects);

// One A4 page under a tree whose /Count claims 2,147,483,647 pages.
QByteArray claimed_count();
// A page tree whose only node lists itself as its kid.
QByteArray page_tree_loop();
// `count` pages of `width` x `height` pt, each with a filled rectangle.
QByteArray sized_pages(double width, double height, int count = 1);
// One page drawing a form XObject that draws the next ten times, `depth`
// levels deep: 10^depth rectangles, slow to render.
QByteArray xobject_fan_out(int depth);
// One 600 pt square page covered by a grey Flate image of `side` x `side`
// pixels (all black): a few megabytes that MuPDF decodes in full.
QByteArray flate_image(int side);
// One page of text "ABA" in a composite font whose embedded font file is
// unusable: MuPDF draws it in a font of its own, finding the glyphs through
// the font's ToUnicode table.
QByteArray unusable_composite_font();
// The first `percent` of `pdf`'s bytes, as a writer leaves a file it has
// not finished.
QByteArray cut(const QByteArray& pdf, int percent);
// three_pages() encrypted by qpdf with the user password "u"; empty when
// qpdf fails.
QByteArray encrypted();

} // namespace fixtures
