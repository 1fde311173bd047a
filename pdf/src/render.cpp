/*
 * Turns a PDF, given as bytes or as a path, into encoded page images. render_pages checks the
 * options, gets the process-wide binding and holds the renderer lock while render_locked opens the
 * document and calls render_one for the requested pages. The lock is needed because PDFium is not
 * thread-safe and the whole process shares one binding. Document and Page own the PDFium handles
 * and release them on each way out. Failures come back as ConvertError, and the first failing page
 * drops the whole result.
 */
#include "render.h"

#include <windows.h>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "encode.h"
#include "pdfium_binding.h"
#include "text.h"

namespace lintaro {
namespace {

constexpr int kJpegQuality = 75;

ConvertError error(ConvertErrorCode code, std::string message) { return ConvertError{code, std::move(message)}; }

struct FormatInfo {
  const char* name;
  const char* mime_type;
};

FormatInfo format_info(OutputFormat f) {
  switch (f) {
    case OutputFormat::Jpeg: return {"jpeg", "image/jpeg"};
    case OutputFormat::Webp: return {"webp", "image/webp"};
    case OutputFormat::Png: break;
  }
  return {"png", "image/png"};
}

// Casting a float outside the int range, or NaN, is undefined behaviour, so those cases are
// settled first. 2147483647 has no exact float form and the literal rounds up to 2147483648, which
// is why the test is >= and not >.
int float_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Holds the renderer lock for one conversion. Leaving it by an exception
// that is not one of the conversion's own results marks the lock poisoned.
class LockHold {
 public:
  // Remembers how many exceptions were in flight at the start. Comparing with that count instead
  // of zero keeps a hold taken during some other unwinding from being mistaken for a failed one.
  explicit LockHold(PdfiumLock& lock) : lock_(lock), guard_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~LockHold() {
    // Members are destroyed after this body, so the flag is still written under the mutex. Results
    // returned as std::unexpected are not exceptions and leave it alone.
    if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  PdfiumLock& lock_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

// CreateFileW reports failure with INVALID_HANDLE_VALUE and not null, and unique_ptr only skips
// null, so both are tested.
struct FileCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using unique_file = std::unique_ptr<void, FileCloser>;

}  // namespace

// PDFium reads a path document block by block through this; a short read is
// a failed read, so PDFium never parses bytes it was not given.
int read_file_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  // Returns 1 for a full block and 0 for failure, as PDFium expects. ReadFile also succeeds at the
  // end of the file with fewer bytes, hence the comparison with size. Seeking moves the handle's
  // single file position, which works because each document opens its own handle and is read under
  // the renderer lock.
  HANDLE file = static_cast<HANDLE>(param);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return 0;
  DWORD read = 0;
  if (!ReadFile(file, buffer, size, &read, nullptr)) return 0;
  return read == size ? 1 : 0;
}

namespace {

// An open document with everything it needs kept alive until it closes.
class Document {
 public:
  explicit Document(const PdfiumApi& api) : api_(api) {}
  // The form environment refers to the document and has to go first. This body runs before the
  // members are destroyed, so the file handle, the access record and the form record still exist
  // while PDFium closes.
  ~Document() {
    if (form_) api_.FPDFDOC_ExitFormFillEnvironment(form_);
    if (doc_) api_.FPDF_CloseDocument(doc_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Returns nullopt on success. PDFium keeps using the source after loading: the byte vector is
  // not copied, so request must stay unchanged and outlive this object, and for a path the access_
  // and file_ members must last as long.
  std::optional<PdfiumFailure> open(ConvertRequest& request) {
    const std::string password = request.options.password.value_or("");
    // PDFium takes NUL-terminated text: a NUL inside would silently cut the
    // password or the path short.
    if (password.find('\0') != std::string::npos)
      return PdfiumFailure{PdfiumFailure::Kind::InputOutput, "the password holds a NUL character"};
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&request.source)) {
      doc_ = api_.FPDF_LoadMemDocument64(bytes->data(), bytes->size(), password.c_str());
    } else {
      const std::string& path = std::get<std::string>(request.source);
      if (path.find('\0') != std::string::npos)
        return PdfiumFailure{PdfiumFailure::Kind::InputOutput, "the path holds a NUL character"};
      // Sharing read, write and delete lets the file be opened while other programs have it open,
      // and lets them go on using, renaming or deleting it during the conversion.
      HANDLE h = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return PdfiumFailure{PdfiumFailure::Kind::InputOutput,
                             system_error_text(code) + " (system error " + std::to_string(code) + ")"};
      }
      // Ownership is taken at once, so the early returns below close the handle.
      file_.reset(h);
      LARGE_INTEGER length{};
      if (!SetFilePointerEx(h, LARGE_INTEGER{}, &length, FILE_END)) length.QuadPart = 0;
      // PDFium's reader record holds the length in 32 bits; a longer file
      // would be read as a truncated one.
      if (static_cast<unsigned long long>(length.QuadPart) > std::numeric_limits<unsigned long>::max())
        return PdfiumFailure{PdfiumFailure::Kind::InputOutput,
                             "the file is " + std::to_string(length.QuadPart) +
                                 " bytes long, more than the 4294967295 bytes PDFium can read"};
      access_.m_FileLen = static_cast<unsigned long>(length.QuadPart);
      access_.m_GetBlock = read_file_block;
      access_.m_Param = h;
      doc_ = api_.FPDF_LoadCustomDocument(&access_, password.c_str());
    }
    // PDFium keeps only its latest error, so it is read straight after the failed load, before any
    // other PDFium call.
    if (!doc_) return pdfium_error_failure(api_.FPDF_GetLastError());

    form_info_ = std::make_unique<FPDF_FORMFILLINFO>();
    form_info_->version = 2;
    form_ = api_.FPDFDOC_InitFormFillEnvironment(doc_, form_info_.get());
    // Form type 0 means the document has no form. Dropping the environment makes form() null, and
    // render_one then skips the form drawing pass.
    if (form_ && api_.FPDF_GetFormType(doc_) == 0) {
      api_.FPDFDOC_ExitFormFillEnvironment(form_);
      form_ = nullptr;
    }
    return std::nullopt;
  }

  FPDF_DOCUMENT handle() const { return doc_; }
  FPDF_FORMHANDLE form() const { return form_; }

 private:
  const PdfiumApi& api_;
  FPDF_DOCUMENT doc_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
  std::unique_ptr<FPDF_FORMFILLINFO> form_info_;
  FPDF_FILEACCESS access_{};
  // Declared last so it closes after the document that reads from it.
  unique_file file_;
};

class Page {
 public:
  Page(const PdfiumApi& api, FPDF_PAGE page) : api_(api), page_(page) {}
  // The bitmap goes before the page it was drawn from. Both are tested because render_one may
  // return before either exists.
  ~Page() {
    if (bitmap_) api_.FPDFBitmap_Destroy(bitmap_);
    if (page_) api_.FPDF_ClosePage(page_);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  FPDF_PAGE handle() const { return page_; }
  FPDF_BITMAP bitmap_ = nullptr;

 private:
  const PdfiumApi& api_;
  FPDF_PAGE page_;
};

// Renders, optionally crops and encodes a single page. index must already be checked against the
// page count, as render_locked does. The Page object owns the pixels that the encoder reads, so it
// has to live until encoding is over.
std::expected<NativePage, ConvertError> render_one(const PdfiumApi& api, const Document& doc, uint32_t index,
                                                   uint32_t dpi, OutputFormat format, bool annotations,
                                                   const std::optional<NativeCrop>& crop) {
  Page page(api, api.FPDF_LoadPage(doc.handle(), static_cast<int>(index)));
  // Code 1 takes the default branch of pdfium_error_failure, so this is reported as MalformedPdf
  // with the unknown-error text.
  if (!page.handle()) return std::unexpected(map_load_error(pdfium_error_failure(1)));

  const float pw = api.FPDF_GetPageWidthF(page.handle());
  const float ph = api.FPDF_GetPageHeightF(page.handle());
  const PageRaster raster = page_raster(pw, ph, dpi);

  // With a null buffer and stride 0 PDFium allocates the pixels and picks the row length itself,
  // which is why the stride is asked for later and not computed.
  page.bitmap_ = api.FPDFBitmap_CreateEx(raster.width, raster.height, FPDFBitmap_BGRA, nullptr, 0);
  if (!page.bitmap_) return std::unexpected(map_load_error(pdfium_error_failure(1)));
  // Opaque white, as paper. PDFium draws only what the page contains, and untouched pixels would
  // otherwise not be white in the output.
  api.FPDFBitmap_FillRect(page.bitmap_, 0, 0, raster.width, raster.height, 0xFFFFFFFFul);
  if (annotations) {
    const int flags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
    api.FPDF_RenderPageBitmap(page.bitmap_, page.handle(), 0, 0, raster.width, raster.height, 0, flags);
    // Form fields are a separate pass on top of the finished page. It must use the same size,
    // rotation and flags, or the fields would be misplaced or have red and blue swapped.
    if (doc.form())
      api.FPDF_FFLDraw(doc.form(), page.bitmap_, page.handle(), 0, 0, raster.width, raster.height, 0, flags);
  } else {
    // Without annotations the page is drawn by the matrix call alone: the same scale on both axes,
    // no offset, clipped to the whole bitmap. FPDF_ANNOT and the form pass are both left out.
    const FS_MATRIX matrix{raster.scale, 0, 0, raster.scale, 0, 0};
    const FS_RECTF clip{0, 0, static_cast<float>(raster.width), static_cast<float>(raster.height)};
    api.FPDF_RenderPageBitmapWithMatrix(page.bitmap_, page.handle(), &matrix, &clip, FPDF_REVERSE_BYTE_ORDER);
  }

  // Under FPDF_REVERSE_BYTE_ORDER the bitmap's bytes are already red, green,
  // blue, alpha: the encoders read it in place instead of from a copy.
  const int bitmap_format = api.FPDFBitmap_GetFormat(page.bitmap_);
  const int bw = api.FPDFBitmap_GetWidth(page.bitmap_);
  const int bh = api.FPDFBitmap_GetHeight(page.bitmap_);
  const int stride = api.FPDFBitmap_GetStride(page.bitmap_);
  const auto* buffer = static_cast<const uint8_t*>(api.FPDFBitmap_GetBuffer(page.bitmap_));
  // Rows may be longer than width * 4 but not shorter. Negative sizes are refused before the casts
  // to unsigned below, and a null buffer is accepted only for an image without pixels.
  if (bitmap_format != FPDFBitmap_BGRA || bw < 0 || bh < 0 || stride < bw * 4 || (!buffer && bw && bh))
    return std::unexpected(
        error(ConvertErrorCode::RenderError, "PDF rendering failed: PDFium returned a bitmap of an unexpected layout"));
  RgbaView image{buffer, static_cast<uint32_t>(bw), static_cast<uint32_t>(bh), static_cast<size_t>(stride)};

  // The crop is in rendered pixels, not PDF points, so it can only be checked now. Nothing is
  // copied: the view starts at the first wanted pixel and keeps the full stride to step over the
  // rest of each row. With x 10, y 2 and a stride of 400, it starts 2 * 400 + 10 * 4 = 840 bytes
  // in.
  if (crop) {
    if (auto bad = check_crop(*crop, image.width, image.height)) return std::unexpected(*bad);
    image.pixels = buffer ? buffer + static_cast<size_t>(crop->y) * image.stride + static_cast<size_t>(crop->x) * 4
                          : nullptr;
    image.width = crop->width;
    image.height = crop->height;
  }

  Encoded encoded = format == OutputFormat::Png    ? encode_png(image)
                    : format == OutputFormat::Jpeg ? encode_jpeg(image, kJpegQuality)
                                                   : encode_webp_lossless(image);
  if (!encoded)
    return std::unexpected(error(ConvertErrorCode::RenderError, std::string("Failed to encode ") +
                                                                   format_info(format).name + " output: " + encoded.error()));
  NativePage out;
  out.page_index = index;
  out.data = std::move(*encoded);
  out.mime_type = format_info(format).mime_type;
  // Width and height are those after cropping. dpi is the requested value, even where page_raster
  // limited the width.
  out.width = image.width;
  out.height = image.height;
  out.dpi = dpi;
  return out;
}

std::expected<std::vector<NativePage>, ConvertError> render_locked(const PdfiumApi& api, ConvertRequest& request,
                                                                   uint32_t dpi, OutputFormat format,
                                                                   bool annotations) {
  // Lives inside the caller's hold on the lock, so the document is also closed under it.
  Document doc(api);
  if (auto failure = doc.open(request)) return std::unexpected(map_load_error(*failure));

  const int raw_count = api.FPDF_GetPageCount(doc.handle());
  // The page count is a 16-bit number here: a larger one is refused rather
  // than wrapped into a wrong count.
  if (raw_count < 0 || raw_count > 65535)
    return std::unexpected(error(ConvertErrorCode::RenderError,
                                 "PDF rendering failed: the document has " + std::to_string(raw_count) +
                                     " pages, more than the 65535 this module can render"));
  const uint32_t count = static_cast<uint32_t>(raw_count);

  std::vector<uint32_t> indices;
  // The whole list is checked before the first page is drawn, so a bad index costs no rendering.
  // Order and duplicates are kept: [2, 0, 2] gives three images. A list that is present but empty
  // gives no pages, while an absent one means all of them.
  if (request.options.pages) {
    indices = *request.options.pages;
    for (uint32_t index : indices)
      if (index >= count)
        return std::unexpected(error(ConvertErrorCode::InvalidPageIndex,
                                     "Page index " + std::to_string(index) + " is out of range for a document with " +
                                         std::to_string(count) + " page(s)."));
  } else {
    indices.reserve(count);
    for (uint32_t i = 0; i < count; i++) indices.push_back(i);
  }

  std::vector<NativePage> pages;
  pages.reserve(indices.size());
  for (uint32_t index : indices) {
    auto page = render_one(api, doc, index, dpi, format, annotations, request.options.crop);
    if (!page) return std::unexpected(page.error());
    pages.push_back(std::move(*page));
  }
  return pages;
}

}  // namespace

// Maps PDFium's public error codes to text. The word "Password" in case 4 matters, because
// map_load_error searches for it.
PdfiumFailure pdfium_error_failure(unsigned long last_error) {
  const char* kind;
  switch (last_error) {
    case 2: kind = "File: the file could not be found or opened"; break;
    case 3: kind = "Format: the file is not a PDF or is corrupted"; break;
    case 4: kind = "Password: a password is required or the password is incorrect"; break;
    case 5: kind = "Security: the security scheme is not supported"; break;
    case 6: kind = "Page: the page was not found or its content is in error"; break;
    default: kind = "Unknown: an unknown error occurred"; break;
  }
  return PdfiumFailure{PdfiumFailure::Kind::Pdfium, std::string("PDFium error ") + kind};
}

// Password is tested before the kind. PDFium code 4 thus becomes PasswordError, and so does the
// NUL check in Document::open although its kind is InputOutput. Rewording a description can
// therefore change the error code a caller sees.
ConvertError map_load_error(const PdfiumFailure& failure) {
  std::string lowered = failure.description;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered.find("password") != std::string::npos)
    return error(ConvertErrorCode::PasswordError,
                 "Failed to open the PDF with the provided password: " + failure.description);
  if (failure.kind == PdfiumFailure::Kind::Pdfium)
    return error(ConvertErrorCode::MalformedPdf, "The PDF could not be parsed: " + failure.description);
  return error(ConvertErrorCode::RenderError, "PDF rendering failed: " + failure.description);
}

// The match is exact and case-sensitive: "PNG" and "jpg" are refused, and an absent format means
// png.
std::expected<OutputFormat, ConvertError> parse_output_format(const std::optional<std::string>& format) {
  if (!format || *format == "png") return OutputFormat::Png;
  if (*format == "jpeg") return OutputFormat::Jpeg;
  if (*format == "webp") return OutputFormat::Webp;
  return std::unexpected(error(ConvertErrorCode::InvalidOptions, "Supported output formats are png, jpeg, and webp."));
}

// A PDF point is 1/72 inch. A page of 612 x 792 points at 300 dpi gives 300 * 8.5 = 2550 pixels
// across, a scale of about 4.1667 and a height of 3300. Only the width is held to 1..65535; the
// height follows from the same scale, so the proportions stay.
PageRaster page_raster(float page_width, float page_height, uint32_t dpi) {
  float t = std::roundf(static_cast<float>(dpi) * (page_width / 72.0f));
  // NaN fails every comparison, so it needs its own test to end up at 1.
  if (std::isnan(t) || t < 1.0f) t = 1.0f;
  if (t > 65535.0f) t = 65535.0f;
  const float target = t;
  const float scale = target / page_width;
  return PageRaster{float_to_i32(std::roundf(page_width * scale)), float_to_i32(std::roundf(page_height * scale)),
                    scale};
}

std::optional<ConvertError> check_crop(const NativeCrop& crop, uint32_t image_width, uint32_t image_height) {
  // Summed in 64 bits so the sum cannot wrap: x 4294967295 with width 1 gives 4294967296 and is
  // refused, where 32 bits would give 0 and pass.
  const uint64_t right = static_cast<uint64_t>(crop.x) + crop.width;
  const uint64_t bottom = static_cast<uint64_t>(crop.y) + crop.height;
  if (right > 0xFFFFFFFFull) return error(ConvertErrorCode::InvalidCrop, "Crop width overflows the output image bounds.");
  if (bottom > 0xFFFFFFFFull)
    return error(ConvertErrorCode::InvalidCrop, "Crop height overflows the output image bounds.");
  // Edges may touch: on an image 100 wide, x 90 with width 10 reaches exactly 100 and passes,
  // while width 11 is refused.
  if (right > image_width || bottom > image_height)
    return error(ConvertErrorCode::InvalidCrop,
                 "Crop rectangle (" + std::to_string(crop.x) + ", " + std::to_string(crop.y) + ", " +
                     std::to_string(crop.width) + ", " + std::to_string(crop.height) +
                     ") exceeds rendered page bounds of " + std::to_string(image_width) + "x" +
                     std::to_string(image_height) + ".");
  return std::nullopt;
}

std::expected<std::vector<NativePage>, ConvertError> render_pages(ConvertRequest& request) {
  // Options are checked before the binding is requested, so a wrong format or a DPI of 0 fails
  // without loading PDFium or waiting for the lock.
  auto format = parse_output_format(request.options.output_format);
  if (!format) return std::unexpected(format.error());
  if (request.options.dpi && *request.options.dpi == 0)
    return std::unexpected(error(ConvertErrorCode::InvalidOptions, "DPI must be greater than zero."));
  const uint32_t dpi = request.options.dpi.value_or(300);
  const bool annotations = request.options.render_annotations.value_or(true);

  auto binding = ensure_pdfium_binding(request.library_location);
  if (!binding) return std::unexpected(binding.error());
  PdfiumBinding& bound = **binding;

  LockHold hold(bound.lock);
  // Read only after the lock is taken, since the mutex guards the flag as well.
  if (bound.lock.poisoned)
    return std::unexpected(error(ConvertErrorCode::RenderError, "The PDFium renderer lock was poisoned by a prior panic."));
  // By the time the handler runs, unwinding has closed the page and the document, but hold is
  // still alive outside the try and never sees the exception. Any other exception leaves through
  // hold and poisons the lock for later calls.
  try {
    return render_locked(bound.api, request, dpi, *format, annotations);
  } catch (const std::bad_alloc&) {
    // Running out of memory on one huge page says nothing about the
    // renderer's state: that call fails and the lock stays usable.
    return std::unexpected(
        error(ConvertErrorCode::RenderError, "PDF rendering failed: not enough memory for the page image"));
  }
}

}  // namespace lintaro
