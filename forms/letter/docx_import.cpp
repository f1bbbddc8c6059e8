/*
 * Turns a .docx package into text, formats and images at a text cursor. Package unpacks members
 * under byte caps, the read functions walk the XML forward into Paragraph, Run and Table values,
 * and import_docx writes these out. Both XML parts are parsed before the first write; images are
 * unpacked while writing. Functions that take the stream reader share a convention: entered on an
 * element's start tag, they return on its end tag, so the caller's loop goes on with the next
 * sibling. Failures travel as exceptions up to import_docx, which turns them into the
 * ImportResult.
 */
#include "forms/letter/docx_import.h"

#include "core/i18n/i18n.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QRegularExpression>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QSet>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QTextLength>
#include <QUrl>
#include <QXmlStreamReader>

#include <zip.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace quendal::docx {

namespace {

// Attributes are looked up by namespace plus local name, so a file may bind whatever prefix it
// likes; elements are matched by local name alone.
const QString W = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString R = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");

// Carries two texts: user is shown to the user, details is the technical part, which what()
// returns as well.
struct Failure : std::runtime_error {
    Failure(const QString& text, const QString& detail)
        : std::runtime_error(detail.toStdString()), user(text), details(detail)
    {
    }
    QString user;
    QString details;
};

// The package, read member by member within the caps.
class Package {
public:
    explicit Package(const QString& path)
    {
        int err = 0;
        archive_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
        // The destructor does not run after a throwing constructor, and archive_ is null here, so
        // there is nothing to close. The error text is copied before zip_error_fini releases it.
        if (!archive_) {
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            const QString detail = QString::fromUtf8(zip_error_strerror(&e));
            zip_error_fini(&e);
            throw Failure(quendal::tr("Die Datei ist kein lesbares Word-Dokument."), detail);
        }
    }
    ~Package()
    {
        // The archive is only read, so it is dropped with zip_discard instead of being closed with
        // a write-back.
        if (archive_)
            zip_discard(archive_);
    }
    // A copy would hold the same archive handle and close it twice.
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool has(const QString& name) const
    {
        return zip_name_locate(archive_, name.toUtf8().constData(), 0) >= 0;
    }

    // The member's bytes; a member past the caps fails the import, whatever
    // its header claims.
    QByteArray read(const QString& name)
    {
        zip_file_t* file = zip_fopen(archive_, name.toUtf8().constData(), 0);
        if (!file)
            throw Failure(quendal::tr("Das Word-Dokument ist unvollständig."),
                          QStringLiteral("%1: %2").arg(name, QString::fromUtf8(zip_strerror(archive_))));
        // Closes the member on the normal return and on both throws below.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
        QByteArray out;
        char chunk[65536];
        for (;;) {
            const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
            if (n < 0)
                throw Failure(quendal::tr("Das Word-Dokument ist beschädigt."),
                              QStringLiteral("%1: %2").arg(name, QString::fromUtf8(zip_file_strerror(file))));
            if (n == 0)
                break;
            out.append(chunk, qsizetype(n));
            total_ += n;
            // Counts the bytes really unpacked, chunk by chunk, so a small packed member that
            // expands enormously stops at most one 64 KiB chunk past a cap. With a cap of 20 MiB,
            // out never grows beyond 20 MiB plus 64 KiB.
            if (out.size() > kMaxMemberBytes || total_ > kMaxTotalBytes)
                throw Failure(quendal::tr("Das Word-Dokument ist zu groß."),
                              QStringLiteral("%1: mehr als %2 Bytes entpackt").arg(name).arg(
                                  out.size() > kMaxMemberBytes ? kMaxMemberBytes : kMaxTotalBytes));
        }
        return out;
    }

private:
    zip_t* archive_ = nullptr;
    // Adds up over all read() calls of this package, so many members that are small by themselves
    // still meet the total cap.
    qint64 total_ = 0;
};

// A stretch of text with one format. When drawing is set, import_docx writes the images of the run
// and not its text.
struct Run {
    QTextCharFormat format;
    QString text;
    QStringList images; // relationship ids of a drawing run, in order, once each
    bool drawing = false;
};

// One paragraph of the body. A paragraph with rule set is written as a horizontal line, without
// its runs.
struct Paragraph {
    bool rule = false;
    Qt::Alignment alignment = Qt::AlignLeft;
    // A negative first_line is a hanging indent.
    double left = 0, right = 0, first_line = 0; // points
    QList<Run> runs;
};

struct Table {
    QList<QStringList> rows;
};

// Reads a switch such as bold: the bare element without a value means on, and so does a value
// other than the four listed. An underline of "single" is on, "none" is off.
bool on_off(const QXmlStreamAttributes& a)
{
    const QString v = a.value(W, QStringLiteral("val")).toString();
    return v.isEmpty() || !(v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("off") ||
                            v == QLatin1String("none"));
}

// Twips are twentieths of a point: 720 gives 36 points. A missing or non-numeric attribute gives
// 0.
double twips_attr(const QXmlStreamAttributes& a, const char* key)
{
    return a.value(W, QLatin1String(key)).toDouble() / 20.0;
}

// Skips the current element with everything in it.
void skip(QXmlStreamReader& x)
{
    x.skipCurrentElement();
}

// Changes just the properties that are present, so what the caller preset in the format, such as
// the black text colour, holds until the run overrides it.
void read_run_properties(QXmlStreamReader& x, QTextCharFormat& f)
{
    while (x.readNextStartElement()) {
        const auto n = x.name();
        const QXmlStreamAttributes a = x.attributes();
        if (n == QLatin1String("rFonts")) {
            QString family = a.value(W, QStringLiteral("ascii")).toString();
            if (family.isEmpty())
                family = a.value(W, QStringLiteral("hAnsi")).toString();
            if (!family.isEmpty())
                f.setFontFamilies({family});
        } else if (n == QLatin1String("sz")) {
            bool ok = false;
            // The size is given in half-points: 24 becomes 12 points. Zero, negative and
            // unreadable values leave the size unset.
            const double half_points = a.value(W, QStringLiteral("val")).toDouble(&ok);
            if (ok && half_points > 0)
                f.setFontPointSize(half_points / 2.0);
        } else if (n == QLatin1String("b")) {
            f.setFontWeight(on_off(a) ? QFont::Bold : QFont::Normal);
        } else if (n == QLatin1String("i")) {
            f.setFontItalic(on_off(a));
        } else if (n == QLatin1String("u")) {
            f.setFontUnderline(on_off(a));
        } else if (n == QLatin1String("color")) {
            const QString v = a.value(W, QStringLiteral("val")).toString();
            // Lets six hex digits through and nothing else; a value such as "auto" keeps the
            // preset black. \z is the very end of the text, where $ would also accept a trailing
            // line break.
            static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{6}\\z"));
            if (hex.match(v).hasMatch())
                f.setForeground(QColor(QLatin1Char('#') + v));
        }
        // Moves to the child's end tag. Without it readNextStartElement would meet that end tag
        // next, return false and end the loop before the remaining properties.
        skip(x);
    }
}

// The relationship ids a drawing names (a:blip r:embed, v:imagedata r:id).
void collect_images(QXmlStreamReader& x, QStringList& ids)
{
    // Starts at 1 for the drawing element the reader already stands on, so the loop ends exactly
    // on its end tag, however deep the image reference is nested.
    int depth = 1;
    while (depth > 0 && !x.atEnd()) {
        x.readNext();
        if (x.isStartElement()) {
            ++depth;
            QString id = x.attributes().value(R, QStringLiteral("embed")).toString();
            if (id.isEmpty() && x.name() == QLatin1String("imagedata"))
                id = x.attributes().value(R, QStringLiteral("id")).toString();
            if (!id.isEmpty() && !ids.contains(id))
                ids << id;
        } else if (x.isEndElement()) {
            --depth;
        }
    }
}

Run read_run(QXmlStreamReader& x)
{
    Run run;
    // Set before the properties are read, so a colour in the run still wins.
    run.format.setForeground(QColor(Qt::black));
    while (x.readNextStartElement()) {
        const auto n = x.name();
        if (n == QLatin1String("rPr")) {
            read_run_properties(x, run.format);
        } else if (n == QLatin1String("t")) {
            // readElementText moves to the end tag itself, so no skip follows.
            run.text += x.readElementText();
        } else if (n == QLatin1String("tab")) {
            run.text += QLatin1Char('\t');
            skip(x);
        } else if (n == QLatin1String("br") || n == QLatin1String("cr")) {
            // insertText later turns the line feed into a new text block. The kind of break is not
            // looked at, so a page break becomes a line break too.
            run.text += QLatin1Char('\n');
            skip(x);
        } else if (n == QLatin1String("drawing") || n == QLatin1String("pict")) {
            run.drawing = true;
            collect_images(x, run.images);
        } else {
            skip(x);
        }
    }
    return run;
}

void read_paragraph_properties(QXmlStreamReader& x, Paragraph& p)
{
    while (x.readNextStartElement()) {
        const auto n = x.name();
        const QXmlStreamAttributes a = x.attributes();
        if (n == QLatin1String("pBdr")) {
            while (x.readNextStartElement()) {
                if (x.name() == QLatin1String("bottom")) {
                    const QString v = x.attributes().value(W, QStringLiteral("val")).toString();
                    // A bottom border without a value counts as a rule as well.
                    if (v != QLatin1String("none") && v != QLatin1String("nil"))
                        p.rule = true;
                }
                skip(x);
            }
            // The inner loop has already consumed the border element's end tag. A skip here would
            // start from that end tag and swallow the remaining paragraph properties.
            continue;
        }
        if (n == QLatin1String("jc")) {
            const QString v = a.value(W, QStringLiteral("val")).toString();
            if (v == QLatin1String("center"))
                p.alignment = Qt::AlignHCenter;
            else if (v == QLatin1String("right") || v == QLatin1String("end"))
                p.alignment = Qt::AlignRight;
            else if (v == QLatin1String("both") || v == QLatin1String("distribute"))
                p.alignment = Qt::AlignJustify;
            else
                p.alignment = Qt::AlignLeft;
        } else if (n == QLatin1String("ind")) {
            // The side may be named left and right or start and end. With neither name present the
            // attribute is missing and the indent becomes 0.
            p.left = twips_attr(a, a.hasAttribute(W, QStringLiteral("left")) ? "left" : "start");
            p.right = twips_attr(a, a.hasAttribute(W, QStringLiteral("right")) ? "right" : "end");
            // The first-line indent is relative to the left one: left 720 with hanging 360 gives
            // 36 and -18 points, so the first line starts at 18 and the others at 36.
            if (a.hasAttribute(W, QStringLiteral("firstLine")))
                p.first_line = twips_attr(a, "firstLine");
            else if (a.hasAttribute(W, QStringLiteral("hanging")))
                p.first_line = -twips_attr(a, "hanging");
        }
        skip(x);
    }
}

// Takes the runs that are direct children; another child element is skipped with everything in it.
Paragraph read_paragraph(QXmlStreamReader& x)
{
    Paragraph p;
    while (x.readNextStartElement()) {
        const auto n = x.name();
        if (n == QLatin1String("pPr"))
            read_paragraph_properties(x, p);
        else if (n == QLatin1String("r"))
            p.runs << read_run(x);
        else
            skip(x);
    }
    return p;
}

// All text of an element (a table cell), paragraphs joined by "\n".
QString element_text(QXmlStreamReader& x)
{
    QStringList paragraphs;
    QString current;
    bool in_paragraph = false;
    int depth = 1;
    while (depth > 0 && !x.atEnd()) {
        x.readNext();
        if (x.isStartElement()) {
            ++depth;
            if (x.name() == QLatin1String("p")) {
                in_paragraph = true;
                current.clear();
            } else if (x.name() == QLatin1String("t")) {
                current += x.readElementText();
                // readElementText has consumed the end tag of this element, so the level added
                // above is taken back here. Otherwise the loop would run past the end of the cell.
                --depth;
            } else if (x.name() == QLatin1String("tab")) {
                current += QLatin1Char('\t');
            }
        } else if (x.isEndElement()) {
            --depth;
            if (x.name() == QLatin1String("p") && in_paragraph) {
                paragraphs << current;
                in_paragraph = false;
            }
        }
    }
    return paragraphs.join(QLatin1Char('\n'));
}

// Rows keep their own number of cells; nothing is padded. A table nested in a cell ends up in that
// cell's text, since element_text descends through all levels.
Table read_table(QXmlStreamReader& x)
{
    Table t;
    while (x.readNextStartElement()) {
        if (x.name() != QLatin1String("tr")) {
            skip(x);
            continue;
        }
        QStringList cells;
        while (x.readNextStartElement()) {
            if (x.name() == QLatin1String("tc"))
                cells << element_text(x).trimmed();
            else
                skip(x);
        }
        t.rows << cells;
    }
    return t;
}

// Paragraphs and tables are kept in separate lists, each in document order, but their order
// relative to each other is not recorded.
struct Body {
    QList<Paragraph> paragraphs;
    QList<Table> tables;
};

Body read_body(const QByteArray& xml)
{
    Body body;
    QXmlStreamReader x(xml);
    while (x.readNextStartElement()) {
        // No skip here: the next readNextStartElement then steps into the document element and
        // finds its body.
        if (x.name() == QLatin1String("document"))
            continue;
        if (x.name() != QLatin1String("body")) {
            skip(x);
            continue;
        }
        while (x.readNextStartElement()) {
            if (x.name() == QLatin1String("p"))
                body.paragraphs << read_paragraph(x);
            else if (x.name() == QLatin1String("tbl"))
                body.tables << read_table(x);
            else
                skip(x);
        }
    }
    // On malformed XML the reader stops and the loops above simply end, so a damaged file would
    // look like a short one without this check.
    if (x.hasError())
        throw Failure(quendal::tr("Das Word-Dokument ist beschädigt."),
                      QStringLiteral("word/document.xml, Zeile %1: %2").arg(x.lineNumber()).arg(x.errorString()));
    return body;
}

// Relationship id to package name of the main part's images.
QHash<QString, QString> read_relationships(const QByteArray& xml)
{
    QHash<QString, QString> out;
    QXmlStreamReader x(xml);
    while (!x.atEnd()) {
        x.readNext();
        // Keeps relations of other kinds too; they do no harm because the lookup goes by the ids
        // that drawings name. Broken XML ends the loop with the entries read so far.
        if (!x.isStartElement() || x.name() != QLatin1String("Relationship"))
            continue;
        const QXmlStreamAttributes a = x.attributes();
        if (a.value(QStringLiteral("TargetMode")) == QLatin1String("External"))
            continue;
        QString target = a.value(QStringLiteral("Target")).toString();
        // A leading slash means the package root, otherwise the target is relative to word/:
        // "media/a.png" gives "word/media/a.png", "/word/media/a.png" gives the same, and
        // "../x/a.png" gives "x/a.png".
        if (target.startsWith(QLatin1Char('/')))
            target = target.mid(1);
        else
            target = QStringLiteral("word/") + target;
        // Package names never climb out of the package.
        target = QUrl(QStringLiteral("zip:///") + target).adjusted(QUrl::NormalizePathSegments).path().mid(1);
        out.insert(a.value(QStringLiteral("Id")).toString(), target);
    }
    return out;
}

// An empty block with this format is drawn as a line across the full text width, with margin as
// the space above and below.
QTextBlockFormat rule_format(double margin)
{
    QTextBlockFormat f;
    f.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
    f.setTopMargin(margin);
    f.setBottomMargin(margin);
    return f;
}

// Sets black explicitly, so text typed or inserted after a coloured run does not take over that
// run's colour.
QTextCharFormat plain_format()
{
    QTextCharFormat f;
    f.setForeground(QColor(Qt::black));
    return f;
}

// The image of a package member, within the size cap, at most kImageWidth wide.
std::optional<QImage> load_image(Package& package, const QString& name)
{
    const QByteArray bytes = package.read(name);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size comes from the image header, before any pixels are decoded, so an oversized picture
    // costs no memory for decoding. An image whose reader cannot tell its size is left out too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // The height follows in proportion: 1200 x 600 becomes 400 x 200. Narrower images keep their
    // size.
    if (image.width() > kImageWidth)
        image = image.scaledToWidth(kImageWidth, Qt::SmoothTransformation);
    return image;
}

} // namespace

// Works on one rule: the cursor stands in an empty block, which gets the paragraph's format and
// content, and then a fresh plain block is opened for what comes next.
ImportResult import_docx(const QString& path, QTextCursor& cursor)
{
    ImportResult result;
    try {
        Package package(path);
        const QString main = QStringLiteral("word/document.xml");
        if (!package.has(main))
            throw Failure(quendal::tr("Die Datei ist kein lesbares Word-Dokument."),
                          QStringLiteral("word/document.xml fehlt"));
        const Body body = read_body(package.read(main));
        QHash<QString, QString> relations;
        const QString rels = QStringLiteral("word/_rels/document.xml.rels");
        // The relationships part is optional; without it the ids resolve to nothing and the text
        // is imported without images.
        if (package.has(rels))
            relations = read_relationships(package.read(rels));

        QTextDocument* doc = cursor.document();
        // Also keeps the failed attempts as nullopt, so a picture used ten times is unpacked once
        // and counts once towards the total cap.
        QHash<QString, std::optional<QImage>> images; // by package name
        for (const Paragraph& p : body.paragraphs) {
            if (p.rule) {
                cursor.setBlockFormat(rule_format(5));
                cursor.insertBlock(QTextBlockFormat(), plain_format());
                continue;
            }
            QTextBlockFormat bf;
            bf.setAlignment(p.alignment);
            bf.setLeftMargin(p.left);
            bf.setRightMargin(p.right);
            bf.setTextIndent(p.first_line);
            cursor.setBlockFormat(bf);
            for (const Run& run : p.runs) {
                if (!run.drawing) {
                    if (!run.text.isEmpty())
                        cursor.insertText(run.text, run.format);
                    continue;
                }
                for (const QString& id : run.images) {
                    const QString name = relations.value(id);
                    if (name.isEmpty() || !package.has(name))
                        continue;
                    if (!images.contains(name))
                        images.insert(name, load_image(package, name));
                    // value() returns a temporary; binding it to a const reference keeps it alive
                    // until the end of this iteration.
                    const std::optional<QImage>& image = images.value(name);
                    if (!image)
                        continue;
                    // The name of the resource must be the one set in the image format below, as
                    // the document finds the picture by it.
                    doc->addResource(QTextDocument::ImageResource, QUrl(name), *image);
                    QTextImageFormat f;
                    f.setName(name);
                    f.setWidth(image->width());
                    f.setHeight(image->height());
                    cursor.insertImage(f);
                }
            }
            // The empty formats stop alignment, indents and rule from carrying over into the next
            // block.
            cursor.insertBlock(QTextBlockFormat(), plain_format());
        }
        // Tables follow after the paragraphs, wherever they stood in the file. Each row is one
        // line, and an empty line closes a table.
        for (const Table& t : body.tables) {
            for (const QStringList& row : t.rows) {
                cursor.insertText(row.join(QLatin1Char('\t')), plain_format());
                cursor.insertBlock(QTextBlockFormat(), plain_format());
            }
            cursor.insertBlock(QTextBlockFormat(), plain_format());
        }
        cursor.insertBlock(QTextBlockFormat(), plain_format());
        cursor.setBlockFormat(rule_format(10));
        cursor.insertBlock(QTextBlockFormat(), plain_format());
        cursor.insertBlock(QTextBlockFormat(), plain_format());
        // Set last, so an exception at any earlier point leaves ok at false.
        result.ok = true;
    } catch (const Failure& f) {
        result.error = f.user;
        result.details = f.details;
    } catch (const std::exception& e) {
        // Takes what is not a Failure, such as running out of memory; Failure has to be caught
        // first because it is a std::exception too.
        result.error = quendal::tr("Das Word-Dokument konnte nicht gelesen werden.");
        result.details = QString::fromUtf8(e.what());
    }
    return result;
}

} // namespace quendal::docx
