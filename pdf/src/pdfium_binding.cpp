/*
 * Finds, loads and initialises the PDFium library once and publishes the result through an atomic
 * pointer. ensure_pdfium_binding takes the caller's location, else the environment variable, else
 * the bare file name, resolves the listed functions and calls FPDF_InitLibrary before the pointer
 * becomes visible. A failed attempt stores nothing, so the next call tries again.
 */
#include "pdfium_binding.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "text.h"

namespace lintaro {
namespace {

// Null until a binding is complete. Readers load it without the mutex; binding_guard only
// serialises the threads that may have to create it.
std::atomic<PdfiumBinding*> pdfium_binding{nullptr};
std::mutex binding_guard;

std::unexpected<ConvertError> unavailable(std::string message) {
  return std::unexpected(ConvertError{ConvertErrorCode::PdfiumUnavailable, std::move(message)});
}

std::string system_failure(const char* call, DWORD code) {
  return std::string(call) + " failed with system error " + std::to_string(code) + ": " + system_error_text(code);
}

// PDFIUM_LIB_PATH counts only when set and valid Unicode; empty counts too.
std::optional<std::string> location_from_environment() {
  DWORD size = GetEnvironmentVariableW(L"PDFIUM_LIB_PATH", nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(L"PDFIUM_LIB_PATH", value.data(), size);
  // The first call's size includes the terminator, while a successful second call returns the
  // length without it. A result of size or more means the value grew in between, and it is treated
  // as unset.
  if (got >= size) return std::nullopt;
  value.resize(got);
  // Unpaired surrogates are not Unicode: such a value counts as unset.
  for (size_t i = 0; i < value.size(); i++) {
    wchar_t c = value[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF) return std::nullopt;
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return wide_to_utf8(value);
}

}  // namespace

std::wstring pdfium_library_file(const std::optional<std::string>& location) {
  if (!location) return L"pdfium.dll";
  std::wstring path = utf8_to_wide(*location);
  // An existing folder such as C:\tools becomes C:\tools\pdfium.dll. A path that does not exist is
  // kept as it is, and loading it then reports the error.
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += L"pdfium.dll";
  }
  return path;
}

std::expected<PdfiumBinding*, ConvertError> ensure_pdfium_binding(const std::optional<std::string>& location) {
  if (PdfiumBinding* bound = pdfium_binding.load(std::memory_order_acquire)) return bound;
  std::lock_guard guard(binding_guard);
  // Another thread may have finished binding while this one waited for the mutex. Once bound,
  // location is ignored.
  if (PdfiumBinding* bound = pdfium_binding.load(std::memory_order_acquire)) return bound;

  std::optional<std::string> chosen = location ? location : location_from_environment();
  std::wstring file = pdfium_library_file(chosen);
  if (file.find(L'\0') != std::wstring::npos)
    return unavailable("Unable to initialize PDFium: LoadLibraryExW was not called: the library name holds a NUL character");

  // Keeps Windows from showing a dialog for critical errors during the load. The load error is
  // saved before the old mode is restored, as that call could overwrite it.
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, 0);
  DWORD load_error = module ? 0 : GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  if (!module) return unavailable("Unable to initialize PDFium: " + system_failure("LoadLibraryExW", load_error));

  auto binding = std::make_unique<PdfiumBinding>();
  binding->module = module;
// Any missing function fails the whole binding. The error code is read before FreeLibrary, which
// could change it.
#define LINTARO_PDFIUM_RESOLVE(name, ret, args)                                                         \
  binding->api.name = reinterpret_cast<decltype(binding->api.name)>(                                    \
      reinterpret_cast<void*>(GetProcAddress(module, #name)));                                          \
  if (!binding->api.name) {                                                                             \
    DWORD code = GetLastError();                                                                        \
    FreeLibrary(module);                                                                                \
    return unavailable("Unable to initialize PDFium: " + system_failure("GetProcAddress", code) +       \
                       " (looking up " #name ")");                                                      \
  }
  LINTARO_PDFIUM_FUNCTIONS(LINTARO_PDFIUM_RESOLVE)
#undef LINTARO_PDFIUM_RESOLVE

  binding->api.FPDF_InitLibrary();
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the filled function table.
  pdfium_binding.store(binding.release(), std::memory_order_release);
  PdfiumBinding* bound = pdfium_binding.load(std::memory_order_acquire);
  if (!bound) return unavailable("PDFium initialization completed but no global binding was stored.");
  return bound;
}

}  // namespace lintaro
