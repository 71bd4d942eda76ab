// Brackets the coroutines on which g++ 12 reports Asio's recycled coroutine frames as freed by a
// mismatched operator delete. It inlines the frame's allocation (aligned_alloc) into the awaiting
// coroutine and then pairs it with the frame's class-specific operator delete, which returns the
// block through the same recycling allocator: the pair matches, and no other compiler warns.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define QC_AWAITABLE_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QC_AWAITABLE_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QC_AWAITABLE_FRAME_WARNING_OFF
#define QC_AWAITABLE_FRAME_WARNING_ON
#endif
