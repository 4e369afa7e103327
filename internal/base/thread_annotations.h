// What each lock guards, said so that the compiler checks it.
//
// clang's thread-safety analysis (-Wthread-safety, on in every clang build and an error there)
// reads these attributes: a field GUARDED_BY a mutex is only touched with that mutex held, a
// function that REQUIRES one is only called with it held, one that EXCLUDES it only without. Other
// compilers see nothing. base::Mutex (base/mutex.h) is the capability they name.
//
// The names are clang's own (its documentation's mutex.h), without a prefix. gRPC's headers bring
// in abseil's old absl/base/internal/thread_annotations.h, which defines five of them (GUARDED_BY,
// PT_GUARDED_BY, ACQUIRED_BEFORE, ACQUIRED_AFTER, NO_THREAD_SAFETY_ANALYSIS) as the same
// attributes: those five are defined here only when it has not defined them first.
#pragma once

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (base::Mutex).
#define CAPABILITY(name) QB_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its end (base::MutexLock).
#define SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)

// The field is only read or written with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
#endif
// What the pointer points to is only read or written with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// The order in which two locks may be held together.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) QB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// The caller holds the lock (exclusively, or at least shared) and still holds it afterwards.
#define REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns holding it, or lets go of a lock held when it was called.
#define ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller does not hold the lock: the function takes it itself.
#define EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked. Only where the analysis cannot follow what the code does, with a
// comment saying why it is right.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
