#pragma once

#include "tessaro/biometric_backend.h"

#include <QString>

class QThread;

namespace tessaro {

class VerifySession;

// Fingerprint confirmation through fprintd (net.reactivated.Fprint).
class FprintdBackend final : public BiometricBackend {
public:
    // `busAddress`: the bus fprintd sits on; `serviceUid`: the user the
    // fprintd process must run as, so that no other owner of its name is
    // believed.
    FprintdBackend(QString busAddress, uint serviceUid);
    ~FprintdBackend() override;

    bool available() override;
    void start(const QString &reason, Reply reply) override;
    void stop() override;

private:
    QString m_connectionName;
    uint m_serviceUid;
    QString m_devicePath;
    QThread *m_thread = nullptr;
    VerifySession *m_session = nullptr;
};

} // namespace tessaro
