// The reader as a caller sees it: qvn-ja.dll loaded at run time and its four
// functions looked up by name.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace qvn::ja::testing {

struct ReaderApi {
  using Open = void* (*)(const char*, char*, std::size_t);
  using Read = char* (*)(void*, const char*, char*, std::size_t);
  using Free = void (*)(char*);
  using Close = void (*)(void*);

  HMODULE module = nullptr;
  Open open = nullptr;
  Read read = nullptr;
  Free free = nullptr;
  Close close = nullptr;

  // Loads the qvn-ja.dll that QVN_JA_DLL names (a Linux path), else the one
  // beside the running program.
  bool load(std::string* why);

  // One read as text; false with the message when the reader failed.
  bool read_text(void* handle, const std::string& text, std::string* out) const;
};

// The folder of the running program, UTF-8.
std::wstring program_folder();
std::string to_utf8(const std::wstring& w);
std::wstring to_wide(const std::string& s);

// The dictionary folder for the reader: QVN_JA_DICT (a Linux path) on Wine's Z: drive.
std::string dictionary_folder();

}  // namespace qvn::ja::testing
