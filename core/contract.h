#pragma once

#include <QMetaType>
#include <QObject>

namespace quendal {

// Calls an invokable member of a tab or window of another subsystem by its
// normalised signature ("refresh_all_widgets(bool)"), with the exact
// argument types. Exceptions of the callee reach the caller. False when the
// object offers no such member or the return type differs.
namespace contract {
bool offers(const QObject* o, const char* signature);
template <class R, class... A>
bool call_r(QObject* o, const char* signature, R* result, A... args);
template <class... A>
bool call(QObject* o, const char* signature, A... args);
} // namespace contract

// ---- template bodies

namespace contract {
int method_index(const QObject* o, const char* signature);
QMetaType return_type(const QObject* o, int index);
QMetaType parameter_type(const QObject* o, int index, int parameter);
int parameter_count(const QObject* o, int index);

// The member's index when its parameters are exactly A..., else -1.
template <class... A>
int checked_index(const QObject* o, const char* signature)
{
    const int index = method_index(o, signature);
    if (index < 0 || parameter_count(o, index) != int(sizeof...(A)))
        return -1;
    int i = 0;
    const bool same = ((parameter_type(o, index, i++) == QMetaType::fromType<A>()) && ...);
    (void)i;
    return same ? index : -1;
}

template <class R, class... A>
bool call_r(QObject* o, const char* signature, R* result, A... args)
{
    const int index = checked_index<A...>(o, signature);
    if (index < 0 || return_type(o, index) != QMetaType::fromType<R>())
        return false;
    void* argv[] = {static_cast<void*>(result), static_cast<void*>(&args)...};
    o->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
    return true;
}

template <class... A>
bool call(QObject* o, const char* signature, A... args)
{
    const int index = checked_index<A...>(o, signature);
    if (index < 0)
        return false;
    void* argv[] = {nullptr, static_cast<void*>(&args)...};
    o->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
    return true;
}
} // namespace contract

} // namespace quendal
