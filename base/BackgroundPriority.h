// Background priority: full scans walk and submit at a low CPU and I/O
// priority, so a person working at the machine does not feel them, while
// the event loop, the watcher and the change cycles keep the normal one.
//
// Linux keeps both priorities per thread and hands them to the threads a
// thread starts; an unprivileged thread cannot raise them again. So a scan
// thread lowers itself (its walking and submitting threads inherit that),
// and threads that must run at the normal priority are started through
// startNormal, which starts them from a thread of normal priority.
//
// KELVRA_BACKGROUND_PRIORITY chooses, read once: "nice" (the default: nice
// 19, and the lowest level of the best-effort I/O class), "idle" (SCHED_IDLE
// instead of nice 19, same I/O level), or "off". Both keep a foreground job
// about as fast; nice 19 is the default because a lowered thread that holds
// a lock the event loop also takes (the log's) while other processes fill
// every core is given five times the CPU share it has under SCHED_IDLE, so
// it lets go of the lock sooner. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace background {

enum class Mode { Off, Nice, Idle };

// The mode of the process; an unknown value is logged once and taken as
// the default.
Mode mode();
// Reads a mode's text; false for an unknown one.
bool parseMode(const std::string& text, Mode* mode);

// Lowers the calling thread as the mode says (nothing when off, or when
// lowered already). Failures are logged once and leave it as it was.
void lowerThisThread();

// Gives every thread of the process the main thread's CPU priority again,
// where the process may (as root, or within RLIMIT_NICE); the number of
// threads raised. For the end of the process only: the kernel ends a thread that is
// blocked in a file system only when that thread next runs, and the last
// one to end frees the process's memory. On a machine whose cores are busy
// a thread at nice 19 gets a small share of a core, so an exit left to the
// lowered threads can take seconds.
int raiseEveryThreadForExit();

// A thread running fn at the normal priority, whatever the caller's: while
// scans are lowered it is started by a launcher thread of normal priority.
// Throws std::system_error as std::thread does.
std::thread startNormal(std::function<void()> fn);

}  // namespace background
