#pragma once

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// The demo practice's filled-in online forms: two of Anna Müller (1001),
// one of Klaus Schmidt (1002), two without a patient; their PDF copies as
// hex text, delete and assign with the server's rules (unknown id: 404;
// DELETE answers {"ok": true}). Needs a QGuiApplication (the
// PDFs and the signature are drawn when the routes are added).
//
// The answer files a new submission, as the form gateway does when a patient
// sends a form: `head` holds `patnum` (null without a patient), `form_id`
// and `form_title`; `data_text` the answers as JSON text in the order
// given. It gives the submission's id and draws its PDF copy (on a server
// thread: no widgets).
using SubmissionSink = std::function<int(const QJsonObject& head, const QByteArray& data_text)>;
SubmissionSink addSubmissionRoutes(test::FakeServer& server);

} // namespace quendal::demo
