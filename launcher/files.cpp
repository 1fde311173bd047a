#include "launcher/files.h"

#include <algorithm>

#include "common/text.h"

namespace qvn::launcher {

std::wstring wide(std::string_view text) {
  const std::u16string w = utf16FromWtf8(text);
  return std::wstring(w.begin(), w.end());
}

std::string narrow(std::wstring_view text) {
  return wtf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

Result<UniqueHandle> openExisting(std::string_view path) {
  const std::wstring w = wide(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(fromSystemError(GetLastError()));
  return UniqueHandle(h);
}

Result<std::uint64_t> fileSizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::unexpected(fromSystemError(GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> readChunkFrom(HANDLE file, std::span<std::uint8_t> buffer) {
  const DWORD want = static_cast<DWORD>(std::min(buffer.size(), kReadChunk));
  DWORD got = 0;
  if (!ReadFile(file, buffer.data(), want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(fromSystemError(code));
  }
  return got;
}

Result<std::string> readWholeFile(std::string_view path, std::size_t limit) {
  auto file = openExisting(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = readChunkFrom(file->get(), buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *got);
    if (out.size() >= limit) return std::unexpected(Error::StreamTooLong);
  }
  return out;
}

bool isRegularFile(std::string_view path) {
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  return (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool existsAndNotFolder(std::string_view path) {
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace qvn::launcher
