#pragma once
// Requests whose answer comes late, trickles or never comes, and creations
// made once:
// - a switch for tests, off unless set (loopback only, like the proxy page
//   of demo_testseam.h): chosen requests are handled as usual (the demo
//   stores what they change) and then answered only after N seconds, or the
//   connection is dropped without an answer, as a slow server or a Wi-Fi
//   that drops after the request went out does, or the answer trickles in
//   one byte every 100 ms as over a poor link (reads above all);
// - the header "Idempotency-Key" of a POST, as a practice server honours it:
//   the same key, route and user again answer what the first request was
//   answered, without storing a second time.

#include "tests/support/fakeserver.h"

#include <QString>

#include <optional>

namespace quendal::demo {

enum class LateMode {
    Late, // stored, answered after `seconds`
    Drop, // stored, the connection dropped without an answer
    Trickle, // handled at once, its answer's body sent one byte every 100 ms (`seconds` unused)
    Reset, // not handled: the connection reset before the server stored anything (`seconds` unused)
};

// Requests whose "METHOD path" or path (without the leading "/", no query)
// fully matches `pattern` are answered as `mode` says; an empty pattern
// switches it off. False with *error for a pattern that is not a valid regex
// or seconds outside 1..600 (the switch then stays as it was).
bool setLateAnswers(test::FakeServer& server, const QString& pattern, LateMode mode, int seconds = 40,
                    QString* error = nullptr);
inline void clearLateAnswers(test::FakeServer& server) { setLateAnswers(server, QString(), LateMode::Late); }

// Installs the answer filter and the key replay on the server (the demo's
// seeding does it; the replay is asked by the demo's guard through
// idempotentReply).
void installWriteSeams(test::FakeServer& server);
// A dropped connection for a request the switch resets (LateMode::Reset),
// before anything is handled; the demo's guard asks it first.
std::optional<test::Reply> resetReply(const test::FakeServer& server, const test::RecordedRequest& request);
// The stored answer to an earlier POST with this request's key, route and
// user; waits while that one is still being handled.
std::optional<test::Reply> idempotentReply(const test::FakeServer& server, const test::RecordedRequest& request);

// "POST demo-test/late-answers" with {"pattern": "...", "mode":
// "late"|"drop"|"trickle", "seconds": N} sets the switch at run time
// (loopback callers only); the program adds it only with --late-answers,
// --drop-answers or --trickle-answers.
void addLateAnswersRoute(test::FakeServer& server);

} // namespace quendal::demo
