/*
 * Builds a row of flat buttons over a stack and swaps a real page in the first time its button is
 * pressed. One index runs through everything: it names the button, the stack position, the slot in
 * built_ and, for pages made elsewhere, the registry key. The stack starts with a blank
 * placeholder at each position, so show_index can build, raise and mark a page by number alone.
 * Shutdown walks only the pages that were built.
 */
#include "archive/inbox/archiv_tab.h"

#include "archive/inbox/archive_lists.h"
#include "core/contract.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace quendal {
namespace {

QString button_text(int index)
{
    switch (index) {
    case ArchivTabUI::Scans:
        return quendal::tr("Scans");
    case ArchivTabUI::Fax:
        return quendal::tr("Fax");
    case ArchivTabUI::Check:
        return quendal::tr("Check");
    case ArchivTabUI::Formulare:
        return quendal::tr("Formulare");
    case ArchivTabUI::Upload:
        return quendal::tr("Upload");
    default:
        return quendal::tr("Hausbesuche");
    }
}

}  // namespace

// Scans and Check fall to the default and give an empty key, because build() constructs these two
// itself and asks the registry only for the other four.
keys::Key ArchivTabUI::registry_key(int index)
{
    switch (index) {
    case Fax:
        return keys::subtab::kFax;
    case Formulare:
        return keys::subtab::kFormulare;
    case Upload:
        return keys::subtab::kUpload;
    case Hausbesuche:
        return keys::subtab::kHausbesuche;
    default:
        return {};
    }
}

ArchivTabUI::ArchivTabUI(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ArchivTabUI"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("archiveBar"));
    bar->setFixedHeight(48);
    bar->setStyleSheet(QStringLiteral("QFrame#archiveBar { border-bottom: 1px solid palette(mid); }"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->addStretch(1);
    for (int i = 0; i < kPages; ++i) {
        auto* b = new QPushButton(button_text(i), bar);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, [this, i] { show_index(i); });
        buttons_[i] = b;
        bar_layout->addWidget(b);
    }
    bar_layout->addStretch(1);
    outer->addWidget(bar);

    stack_ = new QStackedWidget(this);
    // Blank placeholders fix the position of each page from the start: Upload is at 4 even while
    // nothing before it has been built.
    for (int i = 0; i < kPages; ++i)
        stack_->addWidget(new QWidget(stack_));
    outer->addWidget(stack_, 1);

    // Comes last, since it touches the stack and the buttons.
    show_index(Scans);
}

int ArchivTabUI::current_index() const
{
    return stack_->currentIndex();
}

void ArchivTabUI::build(int index)
{
    if (built_[index])
        return;
    QWidget* page = nullptr;
    if (index == Scans)
        page = new ScanTabUI(stack_);
    else if (index == Check)
        page = new CheckTabUI(stack_);
    else
        page = Registry::instance().create(Host::ArchiveSubTab, registry_key(index), stack_);
    // The old widget is fetched before the insert, which moves it one place on. Inserting first
    // and removing after leaves the later pages at their own index; removeWidget does not delete,
    // hence the deleteLater.
    QWidget* old = stack_->widget(index);
    stack_->insertWidget(index, page);
    stack_->removeWidget(old);
    old->deleteLater();
    built_[index] = page;
}

void ArchivTabUI::show_index(int index)
{
    if (index < 0 || index >= kPages)
        return;
    // Building has to come before setCurrentIndex: swapping out the placeholder that is on show
    // makes the stack pick another current widget by itself.
    build(index);
    stack_->setCurrentIndex(index);
    mark_active(index);
}

void ArchivTabUI::mark_active(int index)
{
    for (int i = 0; i < kPages; ++i) {
        if (i == index)
            buttons_[i]->setStyleSheet(QStringLiteral(
                "QPushButton { color: palette(window-text); font-weight: 600; border: none;"
                " border-bottom: 2px solid palette(window-text); padding: 6px 14px; }"));
        else
            buttons_[i]->setStyleSheet(QStringLiteral(
                "QPushButton { color: #8a8a8a; border: none; border-bottom: 2px solid transparent; padding: 6px 14px; }"));
    }
}

void ArchivTabUI::sauber_beenden()
{
    static constexpr int order[] = {Check, Scans, Upload, Formulare, Fax, Hausbesuche};
    for (int index : order) {
        QWidget* page = built_[index];
        // A page that was never opened is not built just to be shut down.
        if (!page)
            continue;
        try {
            contract::call(page, keys::contract::kShutdown);
        } catch (const std::exception& e) {
            // One failing page must not keep the others from shutting down.
            Logger("archive").error(QStringLiteral("sauber_beenden: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

void register_archiv_tab()
{
    Registry::instance().add(Host::Tab, keys::tab::kArchiv,
                             [](QWidget* parent, const QVariantMap&) { return new ArchivTabUI(parent); });
}

}  // namespace quendal
