#pragma once
// The demo practice's state on disk, so that it outlives a restart: each
// part of the demo keeps its records in a named section of one JSON file
// below the data folder. A request that changed something is answered only
// once the state is on disk (commit); changes made outside a request are
// written shortly after (one write for a burst) and when the store ends. The
// file is replaced whole (temporary file flushed, renamed, the folder
// flushed), so a crash leaves the last confirmed state. Documents' bytes are
// files of their own, named by their SHA-256, on disk before the state that
// names them.

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

namespace quendal::demo {

class DemoStore {
public:
    using Save = std::function<QJsonValue()>;             // runs on the writer thread; takes its own lock
    using Load = std::function<void(const QJsonValue&)>;  // runs once, when the section is kept

    // `folder` holds "state.json" and "files/". `fresh`: what is there is
    // not read (and is replaced at the first write).
    DemoStore(const QString& folder, bool fresh);
    ~DemoStore(); // writes what is pending
    DemoStore(const DemoStore&) = delete;
    DemoStore& operator=(const DemoStore&) = delete;

    // Empty, or why the saved state could not be read (it was then put
    // aside as "state.json.unlesbar" and the demo starts from its seed).
    QString readError() const;
    bool hadState() const; // a saved state was read

    // Calls `load` at once with the saved section when there is one.
    void keep(const QString& name, Save save, Load load);
    void changed();  // a write soon
    // Writes now and returns once the state is on disk (false: it is not;
    // it is tried again at the next change). Callers waiting meanwhile share
    // one write.
    bool commit();
    bool flush();    // writes now when something is pending; false on a failed write
    QString folder() const;

    // For Save/Load: bytes kept as a file of their own; the name goes in the
    // JSON. A file no section named at the last write is removed.
    QString putBlob(const QByteArray& bytes);
    QByteArray blob(const QString& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The store of a seeded demo server, or null when it keeps no state.
std::shared_ptr<DemoStore> storeOf(const test::FakeServer& server);
void setStore(const test::FakeServer& server, std::shared_ptr<DemoStore> store);
// Keeps a section in the server's store; nothing when it has none.
void keepState(const test::FakeServer& server, const QString& name, DemoStore::Save save, DemoStore::Load load);
// Writes the server's pending state now (at shutdown, before a restart).
bool flushDemoState(const test::FakeServer& server);

// JSON forms of the containers the demo's parts keep.
namespace keep {
QJsonObject of(const QHash<QString, QJsonObject>& map);
QHash<QString, QJsonObject> objects(const QJsonValue& v);
QJsonArray of(const QList<QJsonObject>& list);
QList<QJsonObject> list(const QJsonValue& v);
QJsonObject of(const QMap<qint64, QJsonObject>& map);
QMap<qint64, QJsonObject> idMap(const QJsonValue& v);
QJsonObject of(const QHash<qint64, QJsonObject>& map);
QHash<qint64, QJsonObject> idHash(const QJsonValue& v);
} // namespace keep

} // namespace quendal::demo
