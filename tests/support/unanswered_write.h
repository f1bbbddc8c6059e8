#pragma once

// The unkind answer to a save that a practice meets: the server applies the
// write (its route runs) and the connection drops before the answer; with
// `reads_fail`, every read of the record after that write drops too, so that
// nothing can settle whether it arrived. Paths are patterns (full match, no
// leading "/") on the decoded path.

#include "tests/support/fakeserver.h"

#include <QRegularExpression>

#include <atomic>
#include <memory>

namespace quendal::test {

class UnansweredWrite {
public:
    UnansweredWrite(FakeServer& server, const QString& method, const QString& write, const QString& read,
                    bool reads_fail)
        : server_(server), writes_(std::make_shared<std::atomic<int>>(0))
    {
        const QRegularExpression written(QRegularExpression::anchoredPattern(write));
        const QRegularExpression reread(QRegularExpression::anchoredPattern(read));
        server.setAnswerFilter([=, writes = writes_](const RecordedRequest& r, Reply& reply) {
            const QString path = r.path.mid(1);
            if (r.method == method && written.match(path).hasMatch()) {
                ++*writes;
                reply.drop = true;
            } else if (reads_fail && *writes > 0 && r.method == QLatin1String("GET") && reread.match(path).hasMatch()) {
                reply.drop = true;
            }
        });
    }
    ~UnansweredWrite() { server_.setAnswerFilter({}); }
    UnansweredWrite(const UnansweredWrite&) = delete;
    UnansweredWrite& operator=(const UnansweredWrite&) = delete;

    // Writes the server received (and applied).
    int writes() const { return writes_->load(); }

private:
    FakeServer& server_;
    std::shared_ptr<std::atomic<int>> writes_;
};

} // namespace quendal::test
