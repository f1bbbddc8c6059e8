/*
 * Keeps one process-wide opener: set_designer_opener replaces it, open_designer calls it and
 * passes its result on, and with none set returns false, so the caller reloads nothing.
 */
#include "forms/letter/designer_seam.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"

namespace quendal::letter {

namespace {
DesignerOpener& opener()
{
    static DesignerOpener o;
    return o;
}
} // namespace

void set_designer_opener(DesignerOpener o)
{
    opener() = std::move(o);
}

bool open_designer(QWidget* parent)
{
    if (opener())
        return opener()(parent);
    msg::info(parent, quendal::tr("Der Briefpapier-Designer ist in dieser Version noch nicht enthalten."),
              quendal::tr("Briefpapier-Designer"));
    return false;
}

} // namespace quendal::letter
