// One client per machine: a lock file "KELMOClient" in the temporary
// directory, held for the life of the process. A lock left by a process that
// no longer runs does not count.
#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

class SingleInstance {
public:
    explicit SingleInstance(const QString &dir = QString());
    // true when this process now holds the lock.
    bool acquire();
    QString path() const { return path_; }

private:
    QString path_;
    std::unique_ptr<QLockFile> lock_;
};
