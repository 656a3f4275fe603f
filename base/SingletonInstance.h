// SingletonInstance<T>: the lazily created process-wide instance of T.
//
// Thread-safe. instance() may be called from any thread; the pointer is
// published with release ordering and read with acquire ordering, so a
// thread that sees the pointer also sees the constructed object. mutex_ is
// held only while an instance is created or destroyed, never while it is used.
// release() does not wait for other users of the object: callers stop the
// object's threads first (BackupManager::logout, WebSocket::stop).
#pragma once

#include <atomic>

#include "base/Mutex.h"

template <typename T>
class SingletonInstance {
 public:
  static T* instance() {
    T* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    mf::MutexLock lock(mutex_);
    current = instance_.load(std::memory_order_relaxed);
    if (current == nullptr) {
      // A throwing constructor frees the memory and lets the exception continue.
      current = new T();
      instance_.store(current, std::memory_order_release);
    }
    return current;
  }

  static void release() {
    mf::MutexLock lock(mutex_);
    T* current = instance_.load(std::memory_order_relaxed);
    if (current == nullptr) return;
    // Cleared before the destructor runs, so a concurrent instance() waits on
    // mutex_ and then builds a fresh object instead of reaching a dying one.
    instance_.store(nullptr, std::memory_order_release);
    delete current;
  }

  // True while an instance exists. For callers that must not create one.
  static bool exists() { return instance_.load(std::memory_order_acquire) != nullptr; }

 private:
  static std::atomic<T*> instance_;
  static mf::Mutex mutex_;
};

template <typename T>
std::atomic<T*> SingletonInstance<T>::instance_{nullptr};
template <typename T>
mf::Mutex SingletonInstance<T>::mutex_;
