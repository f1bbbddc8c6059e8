/*
 * Builds the metadata panel of a document tab in two steps, so that slow reads stay apart from
 * widget creation. prepare_sidebar runs the current factory, which reads the document's detail on
 * the calling thread and returns a builder; the builder then creates the widgets from that data on
 * the GUI thread. The factory slot is shared by the whole process and guarded by a mutex; when
 * empty, the basic sidebar is used. Read failures leave the first step as SidebarError.
 */
#include "archive/viewer/fileviewer_sidebar.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace quendal::fileviewer {

namespace {

QMutex g_factory_lock;
SidebarFactory& factory_slot()
{
    static SidebarFactory f;
    return f;
}

// Accepts ASCII digits only, so an empty text, a sign, inner blanks and the digits of other
// scripts are refused.
bool all_digits(const QString& s)
{
    if (s.isEmpty())
        return false;
    for (const QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

SidebarBuilder basic_factory(const QString& file)
{
    // Read now and captured by value: the builder makes no request of its own and can run later on
    // another thread.
    const QJsonObject detail = read_detail(file);
    return [file, detail](QWidget* parent) -> DocumentSidebar* { return new BasicSidebar(file, detail, parent); };
}

QLabel* field_label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Without this, QLabel guesses the format and could render a text that looks like markup as
    // rich text.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("font-size: 11px;"));
    return l;
}

} // namespace

DocumentSidebar::DocumentSidebar(const QString& file, QWidget* parent) : QScrollArea(parent), file_(file)
{
    setFixedWidth(280);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
}

// Digits alone are not enough: "007" gives 7, but "99999999999999999999" exceeds qint64, so the
// conversion fails and the result is empty, not a clipped number.
std::optional<qint64> DocumentSidebar::patient_number() const
{
    const QString text = patient_number_text();
    if (!all_digits(text))
        return std::nullopt;
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

QString DocumentSidebar::remarks_title() const
{
    const QString text = remarks_text();
    // Remarks that begin with a line break give an empty title.
    return text.section(QLatin1Char('\n'), 0, 0).left(120);
}

void set_sidebar_factory(SidebarFactory factory)
{
    QMutexLocker lock(&g_factory_lock);
    factory_slot() = std::move(factory);
}

SidebarBuilder prepare_sidebar(const QString& file)
{
    SidebarFactory f;
    {
        // Only the copy is made under the lock; the factory's reads may take long and would block
        // set_sidebar_factory meanwhile.
        QMutexLocker lock(&g_factory_lock);
        f = factory_slot();
    }
    return f ? f(file) : basic_factory(file);
}

DocumentSidebar* create_sidebar(const QString& file, QWidget* parent)
{
    return prepare_sidebar(file)(parent);
}

const QStringList& required_detail_keys()
{
    static const QStringList keys = {QStringLiteral("date"),   QStringLiteral("file"),     QStringLiteral("source"),
                                     QStringLiteral("sender"), QStringLiteral("client"),   QStringLiteral("patnum"),
                                     QStringLiteral("diagnose"), QStringLiteral("desc")};
    return keys;
}

QString document_gone_text()
{
    return quendal::tr("Die Datei existiert nicht mehr.");
}

QJsonObject read_detail(const QString& file)
{
    const servcon::ApiReply answer =
        servcon::get_json(QStringLiteral("fileinfo"), encode_segment(file), servcon::Expect::Object);
    // A 404 is let through with an empty object. It then fails the key check below, so an unknown
    // document and an incomplete detail end in the same text.
    if (!answer.ok && answer.http_status != 404)
        throw SidebarError(answer.error().toStdString());
    const QJsonObject detail = answer.ok ? answer.object() : QJsonObject();
    for (const QString& key : required_detail_keys()) {
        // Tests presence, not content: a key with a null value passes, and users of the detail
        // must cope with it.
        if (!detail.contains(key))
            throw SidebarError(document_gone_text().toStdString());
    }
    return detail;
}

BasicSidebar::BasicSidebar(const QString& file, const QJsonObject& detail, QWidget* parent)
    : DocumentSidebar(file, parent)
{
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(4);

    layout->addWidget(field_label(quendal::tr("Patientennummer"), content));
    patnum_ = new QLineEdit(content);
    patnum_->setPlaceholderText(quendal::tr("Pat.-Nr. eingeben"));
    const QJsonValue patnum = detail.value(QStringLiteral("patnum"));
    // A null number leaves the field empty, so the placeholder shows.
    if (!patnum.isNull())
        patnum_->setText(json_text(patnum));
    layout->addWidget(patnum_);

    layout->addWidget(field_label(quendal::tr("Anmerkungen"), content));
    remarks_ = new QPlainTextEdit(content);
    remarks_->setFixedHeight(44);
    remarks_->setPlainText(json_text(detail.value(QStringLiteral("desc"))));
    layout->addWidget(remarks_);
    layout->addStretch(1);
    // Set last, because QScrollArea expects the widget to have its layout by then. The scroll area
    // takes ownership of it.
    setWidget(content);
}

QString BasicSidebar::patient_number_text() const
{
    // Trimmed because a blank pasted along with the number would make patient_number() refuse it.
    return patnum_->text().trimmed();
}

QString BasicSidebar::remarks_text() const
{
    return remarks_->toPlainText();
}

} // namespace quendal::fileviewer
