#pragma once

// Included ahead of every other header (first entry of the precompiled
// headers, and by core/i18n/i18n.h). Qt gives every QObject class a static tr()
// that would hide quendal::tr inside member functions and translate in the
// class's own context, where our catalogue is never asked. Here that tr
// becomes a template that fails to compile when called, so a stray
// tr("...") in a widget is a build error instead of an untranslated text.
// Qt's tr is an inline static member, never exported, so this changes no
// ABI.

#include <QtCore/qobjectdefs.h>

#include <cstddef>

#undef QT_TR_FUNCTIONS
#define QT_TR_FUNCTIONS                                                                                  \
    template <typename... QuendalTrArgs>                                                                 \
    static QString tr(QuendalTrArgs&&...)                                                                \
    {                                                                                                    \
        static_assert(sizeof...(QuendalTrArgs) == ~std::size_t(0),                                       \
                      "QObject::tr is switched off in this code base: call quendal::tr(...) instead");   \
        return {};                                                                                       \
    }
