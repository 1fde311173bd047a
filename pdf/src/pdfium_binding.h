// The process-wide PDFium binding: the library is found, loaded and
// initialised by the first conversion that needs it, then kept for the life
// of the process. Only the handful of FPDF_* functions the renderer calls are
// declared here, with their public C signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "errors.h"

namespace lintaro {

using FPDF_DOCUMENT = void*;
using FPDF_PAGE = void*;
using FPDF_BITMAP = void*;
using FPDF_FORMHANDLE = void*;

struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* m_Param;
};

struct FS_MATRIX {
  float a, b, c, d, e, f;
};

struct FS_RECTF {
  float left, top, right, bottom;
};

// Version 2 with every callback empty; room for all of the record's fields.
struct FPDF_FORMFILLINFO {
  int version;
  void* callbacks[96];
};

inline constexpr int FPDF_ANNOT = 0x01;
inline constexpr int FPDF_REVERSE_BYTE_ORDER = 0x10;
inline constexpr int FPDFBitmap_BGRA = 4;

struct PdfiumApi {
#define LINTARO_PDFIUM_FUNCTIONS(X)                                                                        \
  X(FPDF_InitLibrary, void, (void))                                                                        \
  X(FPDF_LoadMemDocument64, FPDF_DOCUMENT, (const void*, size_t, const char*))                             \
  X(FPDF_LoadCustomDocument, FPDF_DOCUMENT, (FPDF_FILEACCESS*, const char*))                               \
  X(FPDF_GetLastError, unsigned long, (void))                                                              \
  X(FPDFDOC_InitFormFillEnvironment, FPDF_FORMHANDLE, (FPDF_DOCUMENT, FPDF_FORMFILLINFO*))                 \
  X(FPDF_GetFormType, int, (FPDF_DOCUMENT))                                                                \
  X(FPDFDOC_ExitFormFillEnvironment, void, (FPDF_FORMHANDLE))                                              \
  X(FPDF_GetPageCount, int, (FPDF_DOCUMENT))                                                               \
  X(FPDF_LoadPage, FPDF_PAGE, (FPDF_DOCUMENT, int))                                                        \
  X(FPDF_ClosePage, void, (FPDF_PAGE))                                                                     \
  X(FPDF_GetPageWidthF, float, (FPDF_PAGE))                                                                \
  X(FPDF_GetPageHeightF, float, (FPDF_PAGE))                                                               \
  X(FPDFBitmap_CreateEx, FPDF_BITMAP, (int, int, int, void*, int))                                         \
  X(FPDFBitmap_FillRect, int, (FPDF_BITMAP, int, int, int, int, unsigned long))                            \
  X(FPDFBitmap_GetFormat, int, (FPDF_BITMAP))                                                              \
  X(FPDFBitmap_GetWidth, int, (FPDF_BITMAP))                                                               \
  X(FPDFBitmap_GetHeight, int, (FPDF_BITMAP))                                                              \
  X(FPDFBitmap_GetStride, int, (FPDF_BITMAP))                                                              \
  X(FPDFBitmap_GetBuffer, void*, (FPDF_BITMAP))                                                            \
  X(FPDFBitmap_Destroy, void, (FPDF_BITMAP))                                                               \
  X(FPDF_RenderPageBitmap, void, (FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int))                   \
  X(FPDF_FFLDraw, void, (FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int, int))           \
  X(FPDF_RenderPageBitmapWithMatrix, void, (FPDF_BITMAP, FPDF_PAGE, const FS_MATRIX*, const FS_RECTF*, int)) \
  X(FPDF_CloseDocument, void, (FPDF_DOCUMENT))
#define LINTARO_PDFIUM_MEMBER(name, ret, args) ret(__cdecl* name) args = nullptr;
  LINTARO_PDFIUM_FUNCTIONS(LINTARO_PDFIUM_MEMBER)
#undef LINTARO_PDFIUM_MEMBER
};

// The renderer lock: a mutex whose poisoned flag sticks once a conversion
// ended abnormally while holding it.
struct PdfiumLock {
  std::mutex mutex;
  bool poisoned = false;
};

struct PdfiumBinding {
  void* module = nullptr;
  PdfiumApi api;
  PdfiumLock lock;
};

// The library file to load for a location (or the bare name without one).
// A location naming an existing folder means pdfium.dll inside it.
std::wstring pdfium_library_file(const std::optional<std::string>& location);

// Binds once per process; returns the binding, or PDFIUM_UNAVAILABLE.
std::expected<PdfiumBinding*, ConvertError> ensure_pdfium_binding(const std::optional<std::string>& location);

}  // namespace lintaro
