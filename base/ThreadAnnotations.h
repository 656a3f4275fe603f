// Clang's thread-safety attributes, as macros that vanish for other compilers.
// A member marked GUARDED_BY(mu) may be read or written only with mu held; a
// function marked REQUIRES(mu) is called with mu held, EXCLUDES(mu) without.
// Built with clang and -Wthread-safety, the compiler checks every access.
#pragma once

#if defined(__clang__)
#define KELVRA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVRA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KELVRA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KELVRA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KELVRA_THREAD_ATTRIBUTE(guarded_by(x))
#define ACQUIRED_AFTER(...) KELVRA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KELVRA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KELVRA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVRA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVRA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KELVRA_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KELVRA_THREAD_ATTRIBUTE(no_thread_safety_analysis)
