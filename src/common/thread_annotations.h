#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety):
// which lock guards a field, which locks a function needs held, takes or
// gives back, and the order locks nest in. The CI's clang step checks them;
// under any other compiler they expand to nothing.
//
// A lock is a capability only when its type says so: annotate the lock types
// themselves (common/mutex.h), since the standard library's are not.

#if defined(__clang__)
#define VEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEL_THREAD_ANNOTATION(x)
#endif

// On a lock type: its objects are capabilities, named name in the warnings.
#define VEL_CAPABILITY(name) VEL_THREAD_ANNOTATION(capability(name))
// On a guard type: it holds a capability from its making to its end.
#define VEL_SCOPED_CAPABILITY VEL_THREAD_ANNOTATION(scoped_lockable)

// On a field: read under the lock held at least shared, written under it
// held exclusively. PT: the same for what the pointer field points at.
#define VEL_GUARDED_BY(x) VEL_THREAD_ANNOTATION(guarded_by(x))
#define VEL_PT_GUARDED_BY(x) VEL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock field: the locks it is taken before, or after, when both are
// held (checked with -Wthread-safety-beta).
#define VEL_ACQUIRED_BEFORE(...) VEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VEL_ACQUIRED_AFTER(...) VEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks (exclusively, or at least
// shared) on entry and still holds them on return.
#define VEL_REQUIRES(...) VEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEL_REQUIRES_SHARED(...) VEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them (no argument
// on a lock's own member: the lock itself).
#define VEL_ACQUIRE(...) VEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEL_ACQUIRE_SHARED(...) VEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the given value.
#define VEL_TRY_ACQUIRE(...) VEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEL_TRY_ACQUIRE_SHARED(...) VEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller holds the locks and the function gives them
// back (RELEASE also fits a guard's end, whatever mode it held).
#define VEL_RELEASE(...) VEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEL_RELEASE_SHARED(...) VEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (the function takes
// them itself and they do not nest).
#define VEL_EXCLUDES(...) VEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function that returns a lock (or a reference to one): the lock it
// returns, so that the analysis sees through the call.
#define VEL_RETURN_CAPABILITY(x) VEL_THREAD_ANNOTATION(lock_returned(x))

// On a function: it checks at run time that the lock is held, and the
// analysis takes it as held after the call.
#define VEL_ASSERT_CAPABILITY(x) VEL_THREAD_ANNOTATION(assert_capability(x))
#define VEL_ASSERT_SHARED_CAPABILITY(x) VEL_THREAD_ANNOTATION(assert_shared_capability(x))

// On one function whose locking the analysis cannot follow (a lock taken in
// one function and given back in another, a lock taken only when not held
// already): its body goes unchecked. Say why beside it.
#define VEL_NO_THREAD_SAFETY_ANALYSIS VEL_THREAD_ANNOTATION(no_thread_safety_analysis)
