#pragma once
// Qt's event queue hands objects from one thread to another under a lock that ThreadSanitizer
// cannot see (Qt is not built with it), so every such hand-off looks like a data race to it.
// These calls state the order the queue already guarantees: what one thread wrote before it
// posted, the receiving thread reads after it took the object out. Without ThreadSanitizer they
// are nothing.

#if defined(__SANITIZE_THREAD__)
#define TAVRIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIX_THREAD_SANITIZER 1
#endif
#endif

#ifdef TAVRIX_THREAD_SANITIZER
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace tavrix {

// On the sending thread, after the object is complete and before it is posted.
inline void handoff_release([[maybe_unused]] const void *object)
{
#ifdef TAVRIX_THREAD_SANITIZER
    __tsan_release(const_cast<void *>(object));
#endif
}

// On the receiving thread, before the object is read.
inline void handoff_acquire([[maybe_unused]] const void *object)
{
#ifdef TAVRIX_THREAD_SANITIZER
    __tsan_acquire(const_cast<void *>(object));
#endif
}

} // namespace tavrix
