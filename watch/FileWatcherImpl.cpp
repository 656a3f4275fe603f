/*
 * Holds the one process-wide drop flag, which start() clears and stop() sets for every watcher.
 */
#include "watch/FileWatcherImpl.h"

std::atomic<bool> FileWatcherImpl::exitWatcherThread_{false};

FileWatcherImpl::~FileWatcherImpl() = default;

void FileWatcherImpl::start() { exitWatcherThread_.store(false); }

void FileWatcherImpl::stop() { exitWatcherThread_.store(true); }
