/* Forced into ggml's C sources when building with mingw-w64 older than 11,
   whose headers lack the thread power-throttling declarations that ggml's
   processor backend uses. Only the missing names are declared, and without
   windows.h so that no source sees its macros earlier than it expects. */
#ifndef QVN_MINGW_COMPAT_H
#define QVN_MINGW_COMPAT_H
#if defined(_WIN32)
#include <_mingw.h>
#if defined(__MINGW64_VERSION_MAJOR) && __MINGW64_VERSION_MAJOR < 11
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_VALID_FLAGS THREAD_POWER_THROTTLING_EXECUTION_SPEED
typedef struct _THREAD_POWER_THROTTLING_STATE {
  unsigned long Version;
  unsigned long ControlMask;
  unsigned long StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif
#endif
#endif
