// Test helper: decodes a WebP or JPEG file to "<width> <height>\n" followed
// by raw red-green-blue-alpha bytes, so the Python tests can compare pixels.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>

namespace {

// Reads a whole image into memory, chooses a decoder by its first two bytes and writes the size
// line and pixels. libjpeg's fatal-error callback must not return, so on_jpeg_error jumps back
// into decode_jpeg through the buffer kept here beside the error manager. The manager must stay
// the first member, because the handler casts cinfo->err to the whole struct.
struct JpegFailure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1); }

bool decode_jpeg(const std::vector<unsigned char>& data, int* width, int* height, std::vector<unsigned char>* out) {
  jpeg_decompress_struct cinfo;
  JpegFailure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = on_jpeg_error;
  // Set before any libjpeg call that can fail; a jump lands here with a nonzero value, and the
  // decoder is freed before reporting failure.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // Has to come after the header is read, which resets the output format to its default, and
  // before decompression starts.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  out->resize(static_cast<size_t>(*width) * *height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + static_cast<size_t>(cinfo.output_scanline) * *width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 3;
  std::vector<unsigned char> data;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(in);
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  // The size test comes first so that an empty or one-byte file is never indexed.
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    if (!decode_jpeg(data, &width, &height, &pixels)) return 4;
  } else {
    unsigned char* rgba = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
    if (!rgba) return 4;
    pixels.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
    WebPFree(rgba);
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 5;
  std::fprintf(out, "%d %d\n", width, height);
  std::fwrite(pixels.data(), 1, pixels.size(), out);
  std::fclose(out);
  return 0;
}
