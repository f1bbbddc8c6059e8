#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The container engine on the machine that runs the practice server, as the
// import needs it: which container runs an image, its environment, and a
// command in it fed on standard input. Blocking; for worker threads.
namespace quendal::legacy {

struct ContainerResult {
    enum class Status {
        Ok,        // ran and ended with exit code 0
        NoProgram, // the container CLI cannot be found or started
        Failed,    // ended otherwise (exit code, crash, time-out, input failure)
    };
    Status status = Status::Ok;
    int exit_code = 0;
    QByteArray out;
    QByteArray err;
    QString reason; // Failed: the error output, else what went wrong

    bool ok() const { return status == Status::Ok; }
};

// Standard input, piece by piece: appends the next bytes to `chunk` and
// returns true, or returns false at the end; a failure sets `error`.
using InputSource = std::function<bool(QByteArray& chunk, QString& error)>;

class ContainerRunner {
public:
    virtual ~ContainerRunner() = default;
    // The names of the running containers created from `image`, one a line.
    virtual ContainerResult running_containers(const QString& image) = 0;
    // The container's environment as "NAME=value" lines.
    virtual ContainerResult environment(const QString& container) = 0;
    // Runs `command` inside the container with standard input from `input`.
    // Each of `variables` is set in the CLI's own environment and handed to
    // the command by name, so its value never appears among the arguments.
    virtual ContainerResult exec(const QString& container, const QStringList& command,
                                 const QMap<QString, QByteArray>& variables, const InputSource& input) = 0;
};

// The docker CLI through argument lists. `program` is a path or a name
// looked up on PATH.
class DockerRunner : public ContainerRunner {
public:
    explicit DockerRunner(QString program = QStringLiteral("docker"));

    ContainerResult running_containers(const QString& image) override;
    ContainerResult environment(const QString& container) override;
    ContainerResult exec(const QString& container, const QStringList& command, const QMap<QString, QByteArray>& variables,
                         const InputSource& input) override;

    // The arguments of each call, for tests and the log.
    static QStringList ps_arguments(const QString& image);
    static QStringList exec_arguments(const QString& container, const QStringList& command,
                                      const QMap<QString, QByteArray>& variables);

private:
    QString resolved() const;
    QString program_;
};

// The runner the import uses; DockerRunner on "docker" unless set (tests).
std::shared_ptr<ContainerRunner> container_runner();
void set_container_runner(std::shared_ptr<ContainerRunner> runner);

} // namespace quendal::legacy
