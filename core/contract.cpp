/*
 * Looks up members in Qt's meta-object, giving the header's templates the index and types they
 * compare before calling.
 */
#include "core/contract.h"

#include <QMetaMethod>
#include <QMetaObject>

namespace quendal {

namespace contract {

int method_index(const QObject* o, const char* signature)
{
    if (!o)
        return -1;
    // Normalising lets "f( const QString & )" find "f(QString)"; an unknown signature gives -1.
    return o->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature).constData());
}

QMetaType return_type(const QObject* o, int index)
{
    // Needs a non-null object and an index method_index found.
    return o->metaObject()->method(index).returnMetaType();
}

QMetaType parameter_type(const QObject* o, int index, int parameter)
{
    return o->metaObject()->method(index).parameterMetaType(parameter);
}

int parameter_count(const QObject* o, int index)
{
    return o->metaObject()->method(index).parameterCount();
}

bool offers(const QObject* o, const char* signature)
{
    return method_index(o, signature) >= 0;
}

} // namespace contract

} // namespace quendal
