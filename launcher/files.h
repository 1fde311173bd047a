// Reading files under explicit limits.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/win_handle.h"
#include "launcher/errors.h"

namespace qvn::launcher {

// The largest single read: bounds the memory of a read and its buffer.
inline constexpr std::size_t kReadChunk = 1u << 20;

// Opens an existing file for reading; others may read it meanwhile but not
// write it. Fails with the system's error (FileNotFound, AccessDenied, ...).
Result<UniqueHandle> openExisting(std::string_view path);

Result<std::uint64_t> fileSizeOf(HANDLE file);

// One read of at most kReadChunk bytes; 0 at the end of the file.
Result<std::size_t> readChunkFrom(HANDLE file, std::span<std::uint8_t> buffer);

// The whole file, which must be smaller than `limit` bytes (StreamTooLong
// otherwise). Never reads more than `limit` bytes.
Result<std::string> readWholeFile(std::string_view path, std::size_t limit);

// An existing regular file; false for a folder and when the path cannot be
// examined.
bool isRegularFile(std::string_view path);

// Exists and is not a folder; a path whose attributes cannot be read does
// not exist.
bool existsAndNotFolder(std::string_view path);

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace qvn::launcher
