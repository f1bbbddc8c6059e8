// Stand-in for the platform, linked only into the test build of the tool.
// TESSARO_SCRIPT: "success", "failed", "unavailable" or "silent" (never
// answers), optionally ":<delay in ms>". TESSARO_SCRIPT_LOG: a file that
// receives the reason the verification was started with.
#include "tessaro/biometric_backend.h"

#include <QFile>
#include <QString>

#include <chrono>
#include <thread>

namespace tessaro {

namespace {

class ScriptedBackend final : public BiometricBackend {
public:
    ScriptedBackend()
    {
        const QString script = qEnvironmentVariable("TESSARO_SCRIPT");
        m_mode = script.section(QLatin1Char(':'), 0, 0);
        m_delayMs = script.section(QLatin1Char(':'), 1, 1).toInt();
        m_log = qEnvironmentVariable("TESSARO_SCRIPT_LOG");
    }

    bool available() override
    {
        return m_mode == QLatin1String("success") || m_mode == QLatin1String("failed")
            || m_mode == QLatin1String("silent");
    }

    void start(const QString &reason, Reply reply) override
    {
        if (!m_log.isEmpty()) {
            QFile log(m_log);
            if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
                log.write(reason.toUtf8());
        }
        const bool confirmed = m_mode == QLatin1String("success");
        const bool silent = m_mode == QLatin1String("silent");
        const int delayMs = m_delayMs;
        // Answers from a thread of its own, like the platform does; a silent
        // one stays busy far beyond any wait.
        std::thread([reply = std::move(reply), confirmed, silent, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (silent)
                std::this_thread::sleep_for(std::chrono::hours(1));
            else
                reply(confirmed);
        }).detach();
    }

    void stop() override {}

private:
    QString m_mode;
    int m_delayMs = 0;
    QString m_log;
};

} // namespace

std::unique_ptr<BiometricBackend> createBackend()
{
    return std::make_unique<ScriptedBackend>();
}

} // namespace tessaro
