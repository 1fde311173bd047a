// The module's pure parts: page raster sizes, crop checks, load-error
// mapping, output formats, status names and the encoders.
#include <cmath>
#include <cstring>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>
#include <webp/decode.h>

#include "encode.h"
#include "errors.h"
#include "render.h"

namespace lintaro {
namespace {

// Runs tables of inputs through the conversion module's functions and compares exact numbers,
// messages and bytes. Tests share no state, so they can run in any order; the encoder tests only
// share the gradient() image builder. Messages streamed after a check name the table row that
// failed. EXPECT lets the remaining rows run, while ASSERT ends a test where the next lines would
// use a value that is not there. FileBlockReader is the one test that touches the disk.
TEST(PageRaster, WidthRoundsAndClampsAndHeightFollowsWidth) {
  struct Case {
    float pw, ph;
    uint32_t dpi;
    // Expected sizes follow width = pw * dpi / 72, rounded and clamped, then height = ph * width /
    // pw. For 612 x 792 at 301 the width is 2558.5, so 2559, and the height 792 * 2559 / 612 =
    // 3311.6, so 3312. Scaling the height by the dpi directly would give 3311, so this row tells
    // the two methods apart.
    int width, height;
  } cases[] = {
      {612, 792, 300, 2550, 3300},      // US Letter at the default
      {612, 792, 301, 2559, 3312},      // 2558.5 rounds up, height follows the width
      {612, 792, 72, 612, 792},
      {72, 1, 100000, 65535, 910},      // width stops at 65535
      {72, 1, 20000, 20000, 278},
      {10, 10, 1, 1, 1},                // never below one pixel
      {1, 1000, 1, 1, 1000},            // the height follows the clamped width's scale
  };
  for (const Case& c : cases) {
    PageRaster r = page_raster(c.pw, c.ph, c.dpi);
    EXPECT_EQ(r.width, c.width) << c.pw << "x" << c.ph << " @" << c.dpi;
    EXPECT_EQ(r.height, c.height) << c.pw << "x" << c.ph << " @" << c.dpi;
  }
  // A page of no width: the target is one pixel and the sizes do not blow up.
  PageRaster zero = page_raster(0, 100, 300);
  EXPECT_EQ(zero.width, 0);
}

// The page is 2550 x 3300. A crop may end exactly on the edge, as 2450 + 100 = 2550 does, and an
// empty crop at the origin passes. An x of 4294967295 plus a width of 1 wraps to 0 in 32 bits and
// would look in bounds, so overflow needs its own message instead of the bounds one.
TEST(CropCheck, OrderAndMessages) {
  struct Case {
    NativeCrop crop;
    const char* message;  // nullptr: passes
  } cases[] = {
      {{0, 0, 100, 100}, nullptr},
      {{2450, 3200, 100, 100}, nullptr},
      {{0, 0, 0, 0}, nullptr},
      {{2500, 0, 100, 10}, "Crop rectangle (2500, 0, 100, 10) exceeds rendered page bounds of 2550x3300."},
      {{0, 3300, 1, 1}, "Crop rectangle (0, 3300, 1, 1) exceeds rendered page bounds of 2550x3300."},
      {{4294967295u, 0, 1, 1}, "Crop width overflows the output image bounds."},
      {{0, 4294967295u, 1, 1}, "Crop height overflows the output image bounds."},
      // Both overflow: the width is checked first.
      {{4294967295u, 4294967295u, 1, 1}, "Crop width overflows the output image bounds."},
  };
  for (const Case& c : cases) {
    auto e = check_crop(c.crop, 2550, 3300);
    if (!c.message) {
      EXPECT_FALSE(e.has_value()) << c.crop.x << "," << c.crop.y;
      // Rows that pass have no error to inspect, so the checks below are skipped for them.
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.message;
    EXPECT_EQ(e->code, ConvertErrorCode::InvalidCrop);
    EXPECT_EQ(e->message, c.message);
  }
}

// The word "password" in the description decides first, whatever the kind: an InputOutput failure
// that contains it becomes PasswordError. Otherwise PDFium errors become MalformedPdf and
// InputOutput becomes RenderError. The unlisted code 99 gets the same text as code 0.
TEST(MapLoadError, PasswordThenPdfiumThenOther) {
  using K = PdfiumFailure::Kind;
  struct Case {
    PdfiumFailure failure;
    ConvertErrorCode code;
    const char* message;
  } cases[] = {
      {pdfium_error_failure(4), ConvertErrorCode::PasswordError,
       "Failed to open the PDF with the provided password: PDFium error Password: a password is required or the "
       "password is incorrect"},
      {pdfium_error_failure(3), ConvertErrorCode::MalformedPdf,
       "The PDF could not be parsed: PDFium error Format: the file is not a PDF or is corrupted"},
      {pdfium_error_failure(0), ConvertErrorCode::MalformedPdf,
       "The PDF could not be parsed: PDFium error Unknown: an unknown error occurred"},
      {pdfium_error_failure(99), ConvertErrorCode::MalformedPdf,
       "The PDF could not be parsed: PDFium error Unknown: an unknown error occurred"},
      {{K::InputOutput, "The system cannot find the file specified. (system error 2)"}, ConvertErrorCode::RenderError,
       "PDF rendering failed: The system cannot find the file specified. (system error 2)"},
      // Matched without regard to case; the description keeps its own.
      {{K::InputOutput, "Wrong PASSWORD"}, ConvertErrorCode::PasswordError,
       "Failed to open the PDF with the provided password: Wrong PASSWORD"},
  };
  for (const Case& c : cases) {
    ConvertError e = map_load_error(c.failure);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// A missing format means png, but an empty string is an error, so the two must not be merged.
// Nothing is trimmed or case-folded: "webp " and "PNG" both fail.
TEST(OutputFormat, OnlyExactLowerCaseNames) {
  EXPECT_EQ(parse_output_format(std::nullopt).value(), OutputFormat::Png);
  EXPECT_EQ(parse_output_format("png").value(), OutputFormat::Png);
  EXPECT_EQ(parse_output_format("jpeg").value(), OutputFormat::Jpeg);
  EXPECT_EQ(parse_output_format("webp").value(), OutputFormat::Webp);
  for (const char* bad : {"PNG", " png", "jpg", "", "webp ", "gif"}) {
    auto r = parse_output_format(std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, ConvertErrorCode::InvalidOptions);
    EXPECT_EQ(r.error().message, "Supported output formats are png, jpeg, and webp.");
  }
}

// Bad caller input (options, page index, crop) carries status 1, the rest status 9; the second
// table names these InvalidArg and GenericFailure. Numbers outside the named range, such as 23 and
// -1, give "Unknown".
TEST(Errors, CodesStatusesAndNames) {
  struct Case {
    ConvertErrorCode code;
    const char* name;
    int status;
  } cases[] = {
      {ConvertErrorCode::InvalidOptions, "INVALID_OPTIONS", 1},
      {ConvertErrorCode::InvalidPageIndex, "INVALID_PAGE_INDEX", 1},
      {ConvertErrorCode::InvalidCrop, "INVALID_CROP", 1},
      {ConvertErrorCode::PasswordError, "PASSWORD_ERROR", 9},
      {ConvertErrorCode::MalformedPdf, "MALFORMED_PDF", 9},
      {ConvertErrorCode::PdfiumUnavailable, "PDFIUM_UNAVAILABLE", 9},
      {ConvertErrorCode::RenderError, "RENDER_ERROR", 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_error_code_name(c.code), c.name);
    EXPECT_EQ(convert_error_status(c.code), c.status) << c.name;
  }
  EXPECT_EQ(convert_error_reason({ConvertErrorCode::InvalidOptions, "DPI must be greater than zero."}),
            "INVALID_OPTIONS: DPI must be greater than zero.");
  struct Status {
    int status;
    const char* name;
  } statuses[] = {{0, "Ok"}, {1, "InvalidArg"}, {3, "StringExpected"}, {9, "GenericFailure"},
                  {10, "PendingException"}, {20, "DetachableArraybufferExpected"}, {21, "WouldDeadlock"},
                  {22, "NoExternalBuffersAllowed"}, {23, "Unknown"}, {-1, "Unknown"}};
  for (const Status& s : statuses) EXPECT_EQ(napi_status_name(s.status), s.name) << s.status;
}

// Builds a tightly packed image whose colours change along both axes, so a shifted row or swapped
// channel shows up. The casts wrap modulo 256: x = 63 gives 441, stored as 185. Alpha stays 255
// because a WebP encoder may alter the colour of fully transparent pixels, which would break the
// exact comparison.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  return px;
}

// PNG stores integers with the high byte first: 00 00 00 25 in hex reads as 37. The first byte is
// widened to unsigned before the shift, since a value of 128 or more shifted by 24 would not fit a
// signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

TEST(Encoders, HeadersAndSizes) {
  auto px = gradient(37, 21);
  RgbaView view{px.data(), 37, 21, 37 * 4};
  auto png = encode_png(view);
  ASSERT_TRUE(png.has_value()) << png.error();
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), 33
  // together. Width therefore starts at 8 + 4 + 4 = 16 and height at 20, and the reads up to
  // offset 25 stay inside the buffer.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(be32(png->data() + 16), 37u);
  EXPECT_EQ(be32(png->data() + 20), 21u);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 6);  // RGBA

  auto jpeg = encode_jpeg(view, 75);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  // The end marker FF D9 shows that the encoder finished the stream and that the returned size has
  // no slack after it.
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  auto webp = encode_webp_lossless(view);
  ASSERT_TRUE(webp.has_value()) << webp.error();
  EXPECT_EQ(std::memcmp(webp->data(), "RIFF", 4), 0);
  // Bytes 4 to 7 hold the RIFF size and are skipped. The VP8L chunk name marks lossless data; a
  // lossy file would have "VP8 " here.
  EXPECT_EQ(std::memcmp(webp->data() + 8, "WEBPVP8L", 8), 0);
}

// The window starts (5 * 64 + 10) * 4 = 1320 bytes into the image. Its rows hold 120 bytes but lie
// 256 apart, so an encoder that ignored the stride would go wrong from the second row on.
TEST(Encoders, LosslessWebpAndCroppedViewsKeepEveryPixel) {
  auto px = gradient(64, 48);
  // A 30 x 20 window at (10, 5), read through the full image's stride.
  RgbaView window{px.data() + (5 * 64 + 10) * 4, 30, 20, 64 * 4};
  auto webp = encode_webp_lossless(window);
  ASSERT_TRUE(webp.has_value()) << webp.error();
  int w = 0, h = 0;
  uint8_t* decoded = WebPDecodeRGBA(webp->data(), webp->size(), &w, &h);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(w, 30);
  ASSERT_EQ(h, 20);
  // Compared row by row because the decoded rows are packed at 120 bytes while the source rows
  // keep the 256-byte stride.
  for (int y = 0; y < h; y++)
    EXPECT_EQ(std::memcmp(decoded + y * w * 4, window.pixels + y * window.stride, static_cast<size_t>(w) * 4), 0)
        << "row " << y;
  WebPFree(decoded);
}

TEST(Encoders, SizeLimitsFailWithTheEncodersDescription) {
  // One row is enough for the whole table, since no case is higher than 1 pixel and the widest is
  // 16384.
  std::vector<uint8_t> row(16384 * 4, 255);
  struct Case {
    const char* name;
    uint32_t width, height;
    int which;  // 0 png, 1 jpeg, 2 webp
    bool ok;
  } cases[] = {
      {"png zero width", 0, 1, 0, false},  {"png zero height", 1, 0, 0, false},
      {"jpeg zero width", 0, 1, 1, false}, {"webp zero width", 0, 1, 2, false},
      {"webp 16383 wide", 16383, 1, 2, true}, {"webp 16384 wide", 16384, 1, 2, false},
      {"png 16384 wide", 16384, 1, 0, true},  {"jpeg 16384 wide", 16384, 1, 1, true},
  };
  for (const Case& c : cases) {
    RgbaView view{row.data(), c.width, c.height, 16384 * 4};
    Encoded e = c.which == 0 ? encode_png(view) : c.which == 1 ? encode_jpeg(view, 75) : encode_webp_lossless(view);
    EXPECT_EQ(e.has_value(), c.ok) << c.name;
    if (!e) EXPECT_FALSE(e.error().empty()) << c.name;
  }
}

TEST(FileBlockReader, AnswersSuccessOnlyForWholeBlocks) {
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameW(dir, L"blk", 0, path), 0u);
  // GetTempFileNameW has already created the file, so CREATE_ALWAYS is needed to open it again,
  // emptied. Share mode 0 keeps other opens out while the handle lives.
  HANDLE f = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(f, "0123456789", 10, &written, nullptr));
  struct Case {
    unsigned long position, size;
    int answer;
    const char* bytes;
  } cases[] = {
      {0, 10, 1, "0123456789"},
      {4, 3, 1, "456"},
      {9, 1, 1, "9"},
      {5, 10, 0, nullptr},  // only five bytes are left: a short read fails
      {10, 1, 0, nullptr},  // at the end
      {100, 4, 0, nullptr}, // past the end
  };
  // The write left the file pointer at 10, yet the first row reads from 0, so the reader has to
  // honour the position it is given.
  for (const Case& c : cases) {
    unsigned char buffer[16] = {};
    EXPECT_EQ(read_file_block(f, c.position, buffer, c.size), c.answer) << c.position << "+" << c.size;
    if (c.bytes) EXPECT_EQ(std::memcmp(buffer, c.bytes, c.size), 0) << c.position << "+" << c.size;
  }
  // The handle must be closed first: it was opened without delete sharing, so DeleteFileW would
  // fail while it is open.
  CloseHandle(f);
  DeleteFileW(path);
}

}  // namespace
}  // namespace lintaro
