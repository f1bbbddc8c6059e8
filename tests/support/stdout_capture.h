/*
 * Points the standard output descriptor at a temporary file until text() or the destructor puts
 * the saved one back, so writes that bypass stdio are caught too.
 */
#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Collects what the code under test writes to standard output.
class StdoutCapture {
public:
    StdoutCapture()
    {
        file_.open();
        // Text buffered earlier must leave now, or it would end up in the capture.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }

    QByteArray text()
    {
        restore();
        file_.seek(0);
        return file_.readAll();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        // Flushed while the file is still the target, so buffered output is captured.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // Marks the capture as ended, so the destructor after text() does nothing.
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};
