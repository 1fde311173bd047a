// Script values that cross the module boundary: the options object read on
// the script thread, and the page objects written back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <node_api.h>

#include "errors.h"

namespace lintaro {

struct NativeCrop {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct NativeConvertOptions {
  std::optional<std::vector<uint32_t>> pages;
  std::optional<uint32_t> dpi;
  std::optional<std::string> output_format;
  std::optional<std::string> password;
  std::optional<NativeCrop> crop;
  std::optional<bool> render_annotations;
};

struct NativePage {
  uint32_t page_index = 0;
  std::vector<uint8_t> data;
  std::string mime_type;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dpi = 0;
};

template <typename T>
using BindingResult = std::expected<T, BindingError>;

// Text of a script string; other values fail with a reason naming the value.
BindingResult<std::string> read_text(napi_env env, napi_value value);

BindingResult<NativeConvertOptions> read_native_convert_options(napi_env env, napi_value options);
BindingResult<NativeCrop> read_native_crop(napi_env env, napi_value crop);

// Takes the page's bytes: they belong to the script once this returns.
BindingResult<napi_value> write_native_page(napi_env env, NativePage& page);
BindingResult<napi_value> write_native_pages(napi_env env, std::vector<NativePage>& pages);

}  // namespace lintaro
