// Test helper: decodes a WebP file to "<width> <height>\n" followed by the
// raw red-green-blue-alpha bytes, so the Python tests can compare pixels.
#include <cstdio>
#include <vector>

#include <webp/decode.h>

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
  unsigned char* rgba = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
  if (!rgba) return 4;
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 5;
  std::fprintf(out, "%d %d\n", width, height);
  std::fwrite(rgba, 4, static_cast<size_t>(width) * height, out);
  std::fclose(out);
  WebPFree(rgba);
  return 0;
}
