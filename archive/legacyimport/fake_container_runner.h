/*
 * Answers the runner interface from results a test fills in beforehand, without starting a
 * process. exec() drains the input callback, keeps the bytes, command and variables for
 * inspection, and then returns the scripted result. answer() and missing() build the usual results
 * for these fields.
 */
#pragma once

#include "archive/legacyimport/container_runner.h"


namespace quendal::legacy {

// A container engine for tests: scripted answers; what exec received on
// standard input is kept.
class FakeContainerRunner : public ContainerRunner {
public:
    ContainerResult ps;
    ContainerResult env;
    ContainerResult exec_result;
    QByteArray received;           // standard input of the last exec
    QStringList last_command;
    QMap<QString, QByteArray> last_variables;

    ContainerResult running_containers(const QString&) override { return ps; }
    ContainerResult environment(const QString&) override { return env; }
    ContainerResult exec(const QString&, const QStringList& command, const QMap<QString, QByteArray>& variables,
                         const InputSource& input) override
    {
        last_command = command;
        last_variables = variables;
        received.clear();
        QByteArray chunk;
        QString error;
        while (input(chunk, error)) {
            received += chunk;
            // The source appends to the chunk, so bytes left in it would be counted twice.
            chunk.clear();
        }
        // An input failure outranks exec_result, as it does in DockerRunner::exec(); received
        // keeps what came before it.
        if (!error.isEmpty()) {
            ContainerResult r;
            r.status = ContainerResult::Status::Failed;
            r.reason = error;
            return r;
        }
        return exec_result;
    }

    static ContainerResult answer(const QByteArray& out)
    {
        ContainerResult r;
        r.out = out;
        return r;
    }
    static ContainerResult missing()
    {
        ContainerResult r;
        r.status = ContainerResult::Status::NoProgram;
        return r;
    }
};

} // namespace quendal::legacy
