#pragma once

#include <QObject>

class QSocketNotifier;

namespace quendal {

// Routes SIGINT and SIGTERM onto the GUI thread: the signal handler only
// writes the signal number into a pipe; a socket notifier reads it in the
// event loop and emits terminationRequested there.
class SignalRouter : public QObject {
    Q_OBJECT
public:
    // Installs the handlers once; later calls return the same router.
    static SignalRouter* install();
    static SignalRouter* instance();
    ~SignalRouter() override;

Q_SIGNALS:
    void terminationRequested(int signal);

private:
    SignalRouter();
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quendal
