// One conversion, run on a worker thread: option defaults and checks,
// binding, the renderer lock, loading, page rendering, cropping, encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "options.h"

namespace lintaro {

struct ConvertRequest {
  std::variant<std::string, std::vector<uint8_t>> source;  // a path or the document's bytes
  NativeConvertOptions options;
  std::optional<std::string> library_location;
};

enum class OutputFormat { Png, Jpeg, Webp };

// What PDFium or the file access around it reported.
struct PdfiumFailure {
  enum class Kind { Pdfium, InputOutput } kind;
  std::string description;
};

// The PDFium error kinds of FPDF_GetLastError, by name.
PdfiumFailure pdfium_error_failure(unsigned long last_error);

ConvertError map_load_error(const PdfiumFailure& failure);

std::expected<OutputFormat, ConvertError> parse_output_format(const std::optional<std::string>& format);

// Bitmap size for a page of pw x ph points at a DPI: the width is rounded
// and clamped to 1..65535 first, the height follows the width's scale.
struct PageRaster {
  int width;
  int height;
  float scale;
};
PageRaster page_raster(float page_width, float page_height, uint32_t dpi);

// The crop checks in their fixed order; nullopt when the rectangle fits.
std::optional<ConvertError> check_crop(const NativeCrop& crop, uint32_t image_width, uint32_t image_height);

// The block reader handed to PDFium for a path document (param: the file's
// HANDLE): nonzero only when the whole block was read.
int read_file_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size);

std::expected<std::vector<NativePage>, ConvertError> render_pages(ConvertRequest& request);

}  // namespace lintaro
