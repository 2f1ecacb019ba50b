/*
 * Points descriptor 1 at a temporary file from construction on and puts the saved descriptor back
 * in restore(), which lines() and the destructor share.
 */
#pragma once
// Captures what the code under test prints on standard output (fd 1) between construction and
// lines().

#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace tavrix::test {

class StdoutCapture {
public:
    StdoutCapture()
    {
        file_.open();
        // Text still buffered from before the capture goes to the real output, not into the file.
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(file_.handle(), 1);
    }
    ~StdoutCapture() { restore(); }

    QStringList lines()
    {
        restore();
        file_.seek(0);
        QStringList result = QString::fromUtf8(file_.readAll()).split('\n');
        // Output "a\nb\n" splits into a, b and an empty string, dropped here.
        if (!result.isEmpty() && result.last().isEmpty())
            result.removeLast();
        return result;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace tavrix::test
