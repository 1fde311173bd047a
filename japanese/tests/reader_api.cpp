/*
 * Loads the reader's DLL as an outside program would and wraps its C calls in C++ strings. load
 * must have succeeded before the function pointers are used. Environment variables can override
 * where the DLL and the dictionary are found, and their Linux paths get a "Z:" prefix to become
 * Windows paths.
 */
#include "reader_api.h"

#include <cstdlib>
#include <vector>

namespace qvn::ja::testing {

std::wstring to_wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  // Drops the terminating NUL that n counts. When the conversion fails, n is 0, the string was
  // made one character long, and the result is empty.
  w.resize(w.size() - 1);
  return w;
}

std::string to_utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

std::wstring program_folder() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  // The separator is cut off too, so callers add their own before a file name.
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::string dictionary_folder() {
  const char* dir = std::getenv("QVN_JA_DICT");
  std::string linux_path = dir && *dir ? dir : "/var/lib/mecab/dic/open-jtalk/naist-jdic";
  return "Z:" + linux_path;
}

bool ReaderApi::load(std::string* why) {
  const char* built = std::getenv("QVN_JA_DLL");
  const std::wstring path =
      built && *built ? to_wide("Z:" + std::string(built)) : program_folder() + L"\\qvn-ja.dll";
  module = LoadLibraryW(path.c_str());
  if (!module) {
    *why = "LoadLibraryW failed for " + to_utf8(path);
    return false;
  }
  // Going through void* avoids a direct cast between unlike function pointer types.
  open = reinterpret_cast<Open>(reinterpret_cast<void*>(GetProcAddress(module, "qvn_ja_open")));
  read = reinterpret_cast<Read>(reinterpret_cast<void*>(GetProcAddress(module, "qvn_ja_read")));
  free = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(module, "qvn_ja_free")));
  close = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(module, "qvn_ja_close")));
  if (!open || !read || !free || !close) {
    *why = "qvn-ja.dll lacks one of its four exports";
    return false;
  }
  return true;
}

bool ReaderApi::read_text(void* handle, const std::string& text, std::string* out) const {
  char err[256] = "";
  char* rows = read(handle, text.c_str(), err, sizeof err);
  if (!rows) {
    *out = err;
    return false;
  }
  *out = rows;
  // This is the member looked up in the DLL, not the C library's free: the block must go back to
  // the runtime that allocated it.
  free(rows);
  return true;
}

}  // namespace qvn::ja::testing
