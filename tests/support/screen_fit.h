#pragma once

// Windows at their opening size on a small screen: the offscreen platform
// with a screen of a given size, and the checks that texts fit their
// widgets and that neighbours do not overlap.

#include <QAbstractButton>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QWidget>

namespace quendal::test {

// Call before the QApplication exists, e.g. at file scope:
//   static const bool kScreen = quendal::test::use_screen(1366, 768);
// QUENDAL_TEST_SCREEN ("1600x1000") runs the same checks on another size.
inline bool use_screen(int width, int height)
{
    const QStringList other = QString::fromLocal8Bit(qgetenv("QUENDAL_TEST_SCREEN")).split(QLatin1Char('x'));
    if (other.size() == 2 && other[0].toInt() > 0 && other[1].toInt() > 0) {
        width = other[0].toInt();
        height = other[1].toInt();
    }
    const QString file = QDir::temp().filePath(QStringLiteral("screen-%1x%2.json").arg(width).arg(height));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(QStringLiteral(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": %1, "height": %2,
                             "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                .arg(width)
                .arg(height)
                .toUtf8());
    f.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + file.toLocal8Bit());
    return true;
}

// The screen the checks run on.
inline QSize screen_size()
{
    const QStringList other = QString::fromLocal8Bit(qgetenv("QUENDAL_TEST_SCREEN")).split(QLatin1Char('x'));
    if (other.size() == 2 && other[0].toInt() > 0 && other[1].toInt() > 0)
        return {other[0].toInt(), other[1].toInt()};
    return {1366, 768};
}

// With QUENDAL_TEST_PICTURES set to a folder, the window as a PNG there, to
// be looked at.
inline void picture(QWidget* window, const QString& name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QUENDAL_TEST_PICTURES"));
    if (folder.isEmpty() || !window)
        return;
    QDir().mkpath(folder);
    const QSize s = screen_size();
    window->grab().save(QDir(folder).filePath(QStringLiteral("%1-%2x%3.png").arg(name).arg(s.width()).arg(s.height())));
}

// The widget's rectangle in its window's coordinates.
inline QRect in_window(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

inline bool overlap(const QWidget* a, const QWidget* b)
{
    return in_window(a).intersects(in_window(b));
}

// The label's shown text fits its width on one line, and a cut text ("…")
// has its full text in the tooltip.
inline QString fit_problem(const QLabel* label, const QString& full = {})
{
    if (!label)
        return QStringLiteral("kein Label");
    if (!label->isVisible())
        return QStringLiteral("%1 nicht sichtbar").arg(label->objectName());
    const QString shown = label->text();
    const int room = label->contentsRect().width() - 2 * label->margin();
    const int need = label->fontMetrics().horizontalAdvance(shown);
    if (!label->wordWrap() && need > room)
        return QStringLiteral("\"%1\" braucht %2 px, hat %3").arg(shown).arg(need).arg(room);
    if (label->wordWrap() && label->heightForWidth(label->width()) > label->height())
        return QStringLiteral("\"%1\" braucht %2 px Höhe, hat %3")
            .arg(shown)
            .arg(label->heightForWidth(label->width()))
            .arg(label->height());
    if (!full.isEmpty() && shown != full) {
        if (!shown.endsWith(QStringLiteral("…")))
            return QStringLiteral("\"%1\" ist ohne … gekürzt").arg(shown);
        const QString tip = QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText();
        if (!tip.simplified().contains(full.simplified()))
            return QStringLiteral("Tooltip \"%1\" ohne den ganzen Text").arg(tip);
    }
    return {};
}

inline QString fit_problem(const QAbstractButton* button)
{
    if (!button || !button->isVisible())
        return QStringLiteral("Knopf nicht sichtbar");
    const int need = button->fontMetrics().horizontalAdvance(button->text());
    if (need > button->width())
        return QStringLiteral("\"%1\" braucht %2 px, hat %3").arg(button->text()).arg(need).arg(button->width());
    return {};
}

// Whether one of the installed fonts has a glyph for the character.
inline bool installed_font_has(char32_t c)
{
    for (const QString& family : QFontDatabase::families()) {
        const QRawFont raw = QRawFont::fromFont(QFont(family));
        if (raw.isValid() && raw.supportsCharacter(c))
            return true;
    }
    return false;
}

} // namespace quendal::test
