/*
 * Fills the shared napi table by looking up each listed name in the running executable; a missing
 * one makes the result false, but the remaining names are still looked up.
 */
#include "napi_host.h"

#include <windows.h>

namespace lintaro {

NapiHost napi;

bool resolve_napi_host() {
  HMODULE host = GetModuleHandleW(nullptr);
  bool complete = true;
#define LINTARO_NAPI_RESOLVE(name)                                                   \
  napi.name = reinterpret_cast<decltype(napi.name)>(                                 \
      reinterpret_cast<void*>(GetProcAddress(host, #name)));                         \
  if (!napi.name) complete = false;
  LINTARO_NAPI_FUNCTIONS(LINTARO_NAPI_RESOLVE)
#undef LINTARO_NAPI_RESOLVE
  return complete;
}

}  // namespace lintaro
