// Clang's thread-safety attributes: which lock guards a member, which lock a function expects held
// or takes. With clang and -Wthread-safety the compiler checks every access against them; other
// compilers see nothing. The lock types that carry them are in base/mutex.h.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
#pragma once

#if defined(__clang__)
#define TOVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVRA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) TOVRA_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY TOVRA_THREAD_ANNOTATION(scoped_lockable)

// The member is read only with the lock held (shared or exclusive) and written only with it held
// exclusively.
#define GUARDED_BY(lock) TOVRA_THREAD_ANNOTATION(guarded_by(lock))
// The same for what the pointer member points at.
#define PT_GUARDED_BY(lock) TOVRA_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock order (checked only with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) TOVRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock exclusively / at least shared, and still holds it afterwards.
#define REQUIRES(...) TOVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TOVRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it.
#define EXCLUDES(...) TOVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / releases the lock (the object itself when no lock is named).
#define ACQUIRE(...) TOVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TOVRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TOVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TOVRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases the lock however it is held (a scoped lock's destructor).
#define RELEASE_GENERIC(...) TOVRA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock when the function returns `ok`.
#define TRY_ACQUIRE(ok, ...) TOVRA_THREAD_ANNOTATION(try_acquire_capability(ok, __VA_ARGS__))
#define TRY_ACQUIRE_SHARED(ok, ...) TOVRA_THREAD_ANNOTATION(try_acquire_shared_capability(ok, __VA_ARGS__))

// From the call on, the analysis takes the lock as held (the function checks or knows it is).
#define ASSERT_CAPABILITY(lock) TOVRA_THREAD_ANNOTATION(assert_capability(lock))
#define ASSERT_SHARED_CAPABILITY(lock) TOVRA_THREAD_ANNOTATION(assert_shared_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) TOVRA_THREAD_ANNOTATION(lock_returned(lock))

// The function's body is not checked. Only where the analysis cannot follow the locking, with the
// reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS TOVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
