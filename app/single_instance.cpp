// The single-instance lock.
#include "single_instance.h"

#include <QDir>

SingleInstance::SingleInstance(const QString &dir)
    : path_((dir.isEmpty() ? QDir::tempPath() : dir) + QStringLiteral("/KELMOClient"))
{
}

bool SingleInstance::acquire()
{
    if (lock_ && lock_->isLocked())
        return true;
    lock_ = std::make_unique<QLockFile>(path_);
    // Age says nothing about a lock held by a client that runs for days; only a
    // dead owner makes a lock stale.
    lock_->setStaleLockTime(0);
    return lock_->tryLock(0);
}
