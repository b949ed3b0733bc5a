// SPDX-License-Identifier: MIT
// Clang's thread-safety annotations (-Wthread-safety), empty for other compilers. They let
// the compiler check that a lock's holders keep to what its declaration says.
#ifndef LINEBOX_BASE_THREAD_ANNOTATIONS_H
#define LINEBOX_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define LB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LB_THREAD_ANNOTATION(x)
#endif

#define LB_CAPABILITY(name) LB_THREAD_ANNOTATION(capability(name))
#define LB_SCOPED_CAPABILITY LB_THREAD_ANNOTATION(scoped_lockable)
#define LB_GUARDED_BY(lock) LB_THREAD_ANNOTATION(guarded_by(lock))
#define LB_ACQUIRE(...) LB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LB_TRY_ACQUIRE(...) LB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LB_RELEASE(...) LB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LB_REQUIRES(...) LB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LB_NO_THREAD_SAFETY_ANALYSIS LB_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // LINEBOX_BASE_THREAD_ANNOTATIONS_H
