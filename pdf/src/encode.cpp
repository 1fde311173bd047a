/*
 * Turns one RgbaView into PNG, JPEG or lossless WebP bytes held in memory. Each public encoder
 * gives its library callbacks that append to a Sink, and sink_result then copies the finished
 * bytes into a vector and frees the block. PNG and JPEG keep their Sink in a heap-allocated state
 * struct, where the error callback leaves a message before it jumps back to the run function; WebP
 * reports by return value, so its Sink is a plain local. A Sink that cannot grow is thrown as
 * std::bad_alloc, while a failed encode otherwise comes back as text.
 */
#include "encode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <png.h>
#include <jpeglib.h>
#include <webp/encode.h>

namespace lintaro {
namespace {

// The C libraries report errors by longjmp; nothing with a destructor lives
// between their setjmp and the library calls, and the growing output is a
// plain malloc'd block for the same reason.
struct Sink {
  // Owned by hand: copying the struct copies this pointer, and just one of the copies may be
  // freed.
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool out_of_memory = false;
};

// Grows by doubling from 65536 until the bytes fit: with 60000 bytes stored and 10000 more to add,
// 70000 exceeds 65536 and the capacity becomes 131072.
bool sink_write(Sink* s, const uint8_t* bytes, size_t n) {
  if (s->size + n > s->capacity) {
    size_t cap = s->capacity ? s->capacity : 65536;
    while (cap < s->size + n) cap *= 2;
    void* grown = std::realloc(s->data, cap);
    if (!grown) {
      // A failed realloc leaves the old block allocated, so data still has to be freed by the
      // encoder that owns the sink.
      s->out_of_memory = true;
      return false;
    }
    s->data = static_cast<uint8_t*>(grown);
    s->capacity = cap;
  }
  std::memcpy(s->data + s->size, bytes, n);
  s->size += n;
  return true;
}

// Consumes the sink: the block is freed whether the copy succeeds or throws, so callers must not
// touch s.data afterwards. A sink that was never written to gives an empty vector.
Encoded sink_result(Sink& s) {
  std::vector<uint8_t> out;
  try {
    out.assign(s.data, s.data + s.size);
  } catch (...) {
    std::free(s.data);
    throw;
  }
  std::free(s.data);
  return out;
}

struct PngState {
  Sink sink;
  char message[256] = "";
  jmp_buf jump;
};

// libpng requires that its error handler does not return, so this jumps to the setjmp in run_png.
// The message is copied first, cut to 255 characters if it is longer.
void png_on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
  longjmp(state->jump, 1);
}

// Drops warnings; with a null callback libpng would print them to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// A write callback has no return value, so a failed append is raised through png_error and arrives
// in png_on_error.
void png_on_write(png_structp png, png_bytep data, size_t n) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (!sink_write(&state->sink, data, n)) png_error(png, "out of memory for the encoded image");
}

// Empty rather than null, because libpng replaces a null flush callback with one that treats the
// io pointer as a FILE.
void png_on_flush(png_structp) {}

// Returns false with state->message set on failure.
bool run_png(PngState* state, const RgbaView* image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_on_error, png_on_warning);
  if (!png) {
    std::snprintf(state->message, sizeof state->message, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state->message, sizeof state->message, "cannot create the PNG header");
    return false;
  }
  // Later libpng errors land here with the message already set. png and info are assigned before
  // setjmp and stay unchanged while a jump can still happen, so both are usable in this branch.
  if (setjmp(state->jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, png_on_write, png_on_flush);
  // Fast settings: page renders are large and mostly flat colour, which the
  // up and sub filters with a light deflate level already shrink well.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_UP | PNG_FILTER_SUB);
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are found by stride, not by width * 4, so the view may have padding at the end of each
  // row.
  for (uint32_t y = 0; y < image->height; y++)
    png_write_row(png, const_cast<png_bytep>(image->pixels + y * image->stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// libjpeg's own memory destination frees its buffer when it grows it but
// hands the new one back only at the end, so after an error mid-stream the
// caller holds a freed pointer. This one writes whole chunks into a Sink the
// encoder owns, which stays valid whatever the library does.
struct JpegState {
  jpeg_error_mgr errors;  // first: the error handler casts back from it
  jpeg_destination_mgr destination;
  Sink sink;
  char message[JMSG_LENGTH_MAX] = "";
  jmp_buf jump;
  JOCTET chunk[65536];
};

// Replaces libjpeg's default error_exit, which would end the whole process.
void jpeg_on_error(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<JpegState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  longjmp(state->jump, 1);
}

// Saves the first n bytes of the chunk, then offers libjpeg the whole chunk again. It jumps on
// failure, so it may run only while the setjmp in run_jpeg is active.
void jpeg_flush_chunk(j_compress_ptr cinfo, size_t n) {
  auto* state = reinterpret_cast<JpegState*>(cinfo->err);
  if (!sink_write(&state->sink, state->chunk, n)) {
    std::snprintf(state->message, sizeof state->message, "out of memory for the encoded image");
    longjmp(state->jump, 1);
  }
  state->destination.next_output_byte = state->chunk;
  state->destination.free_in_buffer = sizeof state->chunk;
}

void jpeg_on_init_destination(j_compress_ptr cinfo) {
  auto* state = reinterpret_cast<JpegState*>(cinfo->err);
  state->destination.next_output_byte = state->chunk;
  state->destination.free_in_buffer = sizeof state->chunk;
}

boolean jpeg_on_empty_buffer(j_compress_ptr cinfo) {
  // libjpeg calls this with the whole chunk full, whatever free_in_buffer says.
  jpeg_flush_chunk(cinfo, sizeof reinterpret_cast<JpegState*>(cinfo->err)->chunk);
  // FALSE would ask libjpeg to suspend, and a scanline call could then return without having taken
  // its row.
  return TRUE;
}

// Runs inside jpeg_finish_compress to save the partly filled chunk: with 60000 of its 65536 bytes
// still free, the first 5536 are written.
void jpeg_on_term_destination(j_compress_ptr cinfo) {
  auto* state = reinterpret_cast<JpegState*>(cinfo->err);
  jpeg_flush_chunk(cinfo, sizeof state->chunk - state->destination.free_in_buffer);
}

bool run_jpeg(JpegState* state, const RgbaView* image, int quality) {
  jpeg_compress_struct cinfo;
  // The error manager must be in place before jpeg_create_compress, which can already fail.
  // jpeg_std_error fills in the default handlers, so error_exit is overridden after it.
  cinfo.err = jpeg_std_error(&state->errors);
  state->errors.error_exit = jpeg_on_error;
  if (setjmp(state->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  state->destination.init_destination = jpeg_on_init_destination;
  state->destination.empty_output_buffer = jpeg_on_empty_buffer;
  state->destination.term_destination = jpeg_on_term_destination;
  cinfo.dest = &state->destination;
  cinfo.image_width = image->width;
  cinfo.image_height = image->height;
  // The fourth byte of each pixel is skipped: alpha is dropped.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  // Picks its defaults from in_color_space, so the input format has to be set before this call and
  // the quality after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, which is what ends this loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels + cinfo.next_scanline * image->stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

const char* webp_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_OK: return "no error";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory for the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "a needed parameter is missing";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture dimension (each side must be 1 to 16383 pixels)";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "the output could not be written";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    default: return "unknown error";
  }
}

// Returning 0 makes WebPEncode stop and fail; encode_webp_lossless then looks at out_of_memory to
// learn the real cause.
int webp_on_write(const uint8_t* data, size_t n, const WebPPicture* picture) {
  return sink_write(static_cast<Sink*>(picture->custom_ptr), data, n) ? 1 : 0;
}

}  // namespace

Encoded encode_png(const RgbaView& image) {
  auto* state = new (std::nothrow) PngState;
  if (!state) throw std::bad_alloc();
  bool ok = run_png(state, &image);
  // Tested before ok, because a failed append also makes run_png return false with a message, and
  // it has to surface as bad_alloc instead of text.
  if (state->sink.out_of_memory) {
    std::free(state->sink.data);
    delete state;
    throw std::bad_alloc();
  }
  if (!ok) {
    std::string message = state->message;
    std::free(state->sink.data);
    delete state;
    return std::unexpected(message);
  }
  // Copying the struct hands the block over: deleting the state does not free it, and sink_result
  // does so later.
  Sink sink = state->sink;
  delete state;
  return sink_result(sink);
}

// Follows the same ownership steps as encode_png. libjpeg clamps quality to 1 to 100.
Encoded encode_jpeg(const RgbaView& image, int quality) {
  auto* state = new (std::nothrow) JpegState;
  if (!state) throw std::bad_alloc();
  bool ok = run_jpeg(state, &image, quality);
  if (state->sink.out_of_memory) {
    std::free(state->sink.data);
    delete state;
    throw std::bad_alloc();
  }
  if (!ok) {
    std::string message = state->message;
    std::free(state->sink.data);
    delete state;
    return std::unexpected(message);
  }
  Sink sink = state->sink;
  delete state;
  return sink_result(sink);
}

Encoded encode_webp_lossless(const RgbaView& image) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(std::string("the encoder library version does not match"));
  config.lossless = 1;
  // Keeps the colour values of fully transparent pixels, which the encoder may otherwise change.
  config.exact = 1;
  // Lowest effort: page renders are large, and the output stays lossless.
  config.method = 0;
  // In lossless mode this sets the compression effort, not the fidelity.
  config.quality = 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(std::string("the encoder library version does not match"));
  // Must be set before the import, which would otherwise convert the pixels to YUV and lose
  // precision.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // Checked before the import allocates any pixel memory, so this return has nothing to free.
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION || image.width == 0 ||
      image.height == 0)
    return std::unexpected(std::string(webp_error_text(VP8_ENC_ERROR_BAD_DIMENSION)));
  if (!WebPPictureImportRGBA(&picture, image.pixels, static_cast<int>(image.stride))) {
    std::string message = webp_error_text(picture.error_code);
    WebPPictureFree(&picture);
    if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    return std::unexpected(message);
  }
  Sink sink;
  picture.writer = webp_on_write;
  picture.custom_ptr = &sink;
  int ok = WebPEncode(&config, &picture);
  WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  // Covers both a sink that could not grow and memory the library itself could not get.
  if (sink.out_of_memory || error == VP8_ENC_ERROR_OUT_OF_MEMORY) {
    std::free(sink.data);
    throw std::bad_alloc();
  }
  if (!ok) {
    std::free(sink.data);
    return std::unexpected(std::string(webp_error_text(error)));
  }
  return sink_result(sink);
}

}  // namespace lintaro
