#include "core/ui/unsaved_input.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quendal::unsaved {

bool ask_discard(QWidget* parent, const QString& title)
{
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = title;
    q.text = quendal::tr("Die Änderungen sind noch nicht gespeichert.");
    q.buttons = QMessageBox::Discard | QMessageBox::Cancel;
    q.default_button = QMessageBox::Cancel;
    const QMap<QMessageBox::StandardButton, QString> texts{{QMessageBox::Discard, quendal::tr("Verwerfen")},
                                                           {QMessageBox::Cancel, quendal::tr("Weiter bearbeiten")}};
    return msg::show(parent, q, texts) == QMessageBox::Discard;
}

namespace {

class CloseQuestion : public QObject {
public:
    CloseQuestion(QWidget* window, std::function<bool()> open) : QObject(window), window_(window), open_(std::move(open))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != window_ || event->type() != QEvent::Close || !window_->isVisible() || !open_())
            return false;
        if (ask_discard(window_, window_->windowTitle()))
            return false;
        event->ignore();
        return true;
    }

private:
    QWidget* window_;
    std::function<bool()> open_;
};

} // namespace

void ask_before_close(QWidget* window, std::function<bool()> open)
{
    new CloseQuestion(window, std::move(open));
}

void TypedText::watch(const QList<QWidget*>& fields)
{
    fields_.clear();
    for (QWidget* f : fields)
        fields_ << QPointer<QWidget>(f);
    mark();
}

void TypedText::mark()
{
    marked_.clear();
    for (const QPointer<QWidget>& f : fields_)
        marked_ << text_of(f);
}

bool TypedText::changed() const
{
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_.at(i) && text_of(fields_.at(i)) != marked_.value(i))
            return true;
    return false;
}

QString TypedText::text_of(const QWidget* field)
{
    if (auto* line = qobject_cast<const QLineEdit*>(field))
        return line->text();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(field))
        return plain->toPlainText();
    if (auto* rich = qobject_cast<const QTextEdit*>(field))
        return rich->toHtml();
    return {};
}

} // namespace quendal::unsaved
