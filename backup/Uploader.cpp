/*
 * Shares one process-wide uploader pointer between threads through an atomic.
 */
#include "backup/Uploader.h"

#include <atomic>

namespace {
// Not owned: replacing it deletes nothing.
std::atomic<Uploader*> g_defaultUploader{nullptr};
}  // namespace

void setDefaultUploader(Uploader* uploader) { g_defaultUploader.store(uploader); }

Uploader* defaultUploader() { return g_defaultUploader.load(); }
