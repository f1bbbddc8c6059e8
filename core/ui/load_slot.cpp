/*
 * Switches one row between a loading text, a failure with a retry button, and hidden. Each of
 * loading(), failed() and done() sets state, label, button and visibility together, so they may be
 * called in any order. The slot starts no read itself: its owner has to answer retry().
 */
#include "core/ui/load_slot.h"

#include "core/i18n/i18n.h"
#include "core/ui/labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quendal {

LoadSlot::LoadSlot(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = wrapped_label(QString(), this);
    retry_ = new QPushButton(retry_text(), this);
    // Otherwise Enter in a surrounding dialog could press it.
    retry_->setAutoDefault(false);
    retry_->hide();
    row->addWidget(label_, 1);
    // Keeps the button beside the first line of a long, wrapped reason.
    row->addWidget(retry_, 0, Qt::AlignTop);
    connect(retry_, &QPushButton::clicked, this, &LoadSlot::retry);
    hide();
}

QString LoadSlot::loading_text() { return quendal::tr("Wird geladen …"); }
QString LoadSlot::retry_text() { return quendal::tr("Erneut laden"); }

void LoadSlot::loading(const QString& text)
{
    state_ = State::Loading;
    // Takes away the red that an earlier failed() left.
    label_->setStyleSheet(QString());
    label_->setText(text.isEmpty() ? loading_text() : text);
    retry_->hide();
    show();
}

void LoadSlot::failed(const QString& reason)
{
    state_ = State::Failed;
    label_->setStyleSheet(QStringLiteral("color: #c62828;"));
    label_->setText(reason);
    retry_->show();
    show();
}

void LoadSlot::done()
{
    state_ = State::Done;
    label_->clear();
    retry_->hide();
    hide();
}

QString LoadSlot::text() const { return label_->text(); }

} // namespace quendal
