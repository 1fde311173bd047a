// Worker settings: read from the command line once, before any thread starts,
// and only read afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

struct WorkerOptions {
  std::string models_dir;
  std::string model_name = "voice-low";
  int32_t n_threads = 0;  // below 1: not given, use the default
  bool version = false;
};

// args are the arguments after the program name.
WorkerOptions parse_options(std::span<const std::string> args);

// The thread count used when none was given, for a processor count as the
// system reports it (0 when unknown). Mirrors the common library's formula
// on this platform; never below 1.
int32_t default_thread_count(unsigned logical_processors);

// The thread count to serve with: requested when at least 1, else the common
// library's processor count, at least 1.
int32_t resolve_thread_count(int32_t requested);

struct WorkerSettings {
  std::string models_dir;
  std::string model_name = "voice-low";
  int32_t n_threads = 0;
  bool verbose = false;
};

WorkerSettings& settings();

// The process's arguments as UTF-8, the program name first.
std::vector<std::string> utf8_argv(int argc, char** argv);

std::filesystem::path utf8_path(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// models_dir joined with model_name; an absolute model_name replaces models_dir.
std::filesystem::path model_dir_path(std::string_view models_dir, std::string_view model_name);
std::filesystem::path model_dir_path();

// True when the variable exists, whatever its value, the empty one included.
bool environment_has(const wchar_t* name);

}  // namespace qvn
