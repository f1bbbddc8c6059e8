#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Requests made on the GUI thread. Such a request holds every window of the
// client until its answer or its time-out; a write (POST, PATCH, PUT,
// DELETE) belongs on a worker thread (core/edit, WorkerKeeper). The
// transport notes each request it is given here.
namespace quendal::http::gui_thread {

// True on the thread of the QCoreApplication; false without one.
bool on_gui_thread();

// The path of `url` as a route, for the log and the tests: without scheme,
// host and query, every segment that may carry data (a number, an id, a
// name, a file) as "*". "http://h:1/patients/4711/notes?x=1" gives
// "patients/*/notes".
QString route_of(const QString& url);

// Called by the transport before it sends: on the GUI thread a write is
// logged as a warning once per method and route (the route only, never the
// body or the query), and the installed hook sees every request.
void note_request(const QByteArray& method, const QString& url);

// For tests: sees every request made on the GUI thread (reads too), on that
// thread, before it is sent. An empty function removes it.
using Hook = std::function<void(const QByteArray& method, const QString& route)>;
void set_hook(Hook hook);

} // namespace quendal::http::gui_thread
