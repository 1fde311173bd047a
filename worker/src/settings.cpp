/*
 * Parses the worker's options, holds the process-wide settings and converts arguments and paths
 * between UTF-16 and UTF-8. Strings stay UTF-8 inside the program: utf8_argv converts the Windows
 * command line on the way in, and utf8_path turns the text back into a path when a file is needed.
 */
#include "settings.h"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common.h"

namespace qvn {

namespace {

// atoi's reading (leading blanks, a sign, leading digits, 0 without any),
// without its undefined behaviour on overflow.
int32_t read_int_like_atoi(const std::string& text) {
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // On overflow strtoll returns the nearest limit of long long, so these two checks also cover
  // numbers with more digits than that type holds.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

WorkerOptions parse_options(std::span<const std::string> args) {
  WorkerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--threads" && has_value) {
      // The increment consumes the next argument whatever it is: in "--threads --version" the
      // second word is read as a number, giving 0, and version stays false.
      options.n_threads = read_int_like_atoi(args[++i]);
    } else if (arg == "--models-dir" && has_value) {
      options.models_dir = args[++i];
    } else if (arg == "--model-name" && has_value) {
      options.model_name = args[++i];
    } else if (arg == "--version") {
      options.version = true;
    }
    // Anything else, and an option without its value, is ignored on purpose:
    // the caller's older command lines must keep starting the worker.
  }
  return options;
}

int32_t default_thread_count(unsigned logical_processors) {
  // An unknown count is taken as 4, up to 4 processors are used in full, and above that half of
  // them: 3 gives 3, 16 gives 8.
  unsigned n = logical_processors == 0 ? 4 : (logical_processors <= 4 ? logical_processors : logical_processors / 2);
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

int32_t resolve_thread_count(int32_t requested) {
  if (requested >= 1) return requested;
  int32_t n = common_cpu_get_num_physical_cores();
  return n < 1 ? 1 : n;
}

WorkerSettings& settings() {
  static WorkerSettings value;
  return value;
}

std::vector<std::string> utf8_argv(int argc, char** argv) {
  struct LocalFreeDeleter {
    void operator()(wchar_t** p) const { LocalFree(p); }
  };
  int count = 0;
  // The narrow argv can lose characters outside the process's code page, so the wide command line
  // is split again, and argv serves only when that fails.
  std::unique_ptr<wchar_t*, LocalFreeDeleter> split(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!split) return std::vector<std::string>(argv, argv + argc);
  wchar_t** wide = split.get();
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    // With length -1 the count includes the ending zero: "abc" needs 4 bytes and makes a string of
    // 3, whose own terminator takes the zero written below.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(bytes > 0 ? bytes - 1 : 0, '\0');
    if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), bytes, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  return out;
}

std::filesystem::path utf8_path(std::string_view text) {
  // The char8_t string makes the path read the bytes as UTF-8 instead of the system's narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path model_dir_path(std::string_view models_dir, std::string_view model_name) {
  return utf8_path(models_dir) / utf8_path(model_name);
}

std::filesystem::path model_dir_path() {
  return model_dir_path(settings().models_dir, settings().model_name);
}

bool environment_has(const wchar_t* name) {
  wchar_t probe[1];
  // An empty value also returns size 0, so only the last error tells it from a missing variable,
  // and a stale error must be cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(name, probe, 1);
  return size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace qvn
