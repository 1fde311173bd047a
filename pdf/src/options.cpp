/*
 * Moves data between script values and plain C++ structs through Node-API. On the way in,
 * read_native_convert_options sends its keys through member, which looks a key up, hands a present
 * value to a converter and adds the key to the reason when that fails. On the way out,
 * write_native_pages builds an array of page objects whose image bytes are handed over rather than
 * copied where the host allows it. Failures travel back as a BindingError holding a Node-API
 * status and a reason, and the first one ends the call.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "napi_host.h"

namespace lintaro {
namespace {

// The bare std::unexpected converts to BindingResult<T> for whatever T the caller returns, so one
// helper serves the readers and the writers alike.
std::unexpected<BindingError> fail(napi_status status, std::string reason) {
  return std::unexpected(BindingError{static_cast<int>(status), std::move(reason)});
}

// Without a default label a compiler can warn when napi_valuetype gains a member; a value outside
// the listed ones still gets a name from the last return.
const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// Plain string read with no error wording of its own; empty on failure.
std::optional<std::string> string_of(napi_env env, napi_value value) {
  size_t length = 0;
  // The first call, with no buffer, yields the length in bytes without the terminator. The second
  // is given length + 1 because Node-API also writes a NUL, for which std::string keeps room:
  // "abc" gives length 3, a buffer size of 4 and written 3.
  if (napi.napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  size_t written = 0;
  if (napi.napi_get_value_string_utf8(env, value, text.data(), length + 1, &written) != napi_ok)
    return std::nullopt;
  text.resize(written);
  return text;
}

// JSON text of an object through the host's own JSON.stringify. A throwing
// stringify (a cycle, a throwing toJSON) leaves the exception cleared and
// the text empty, so the reason still goes out as a thrown error.
std::string json_of(napi_env env, napi_value value) {
  napi_value global, json, stringify, text;
  napi_valuetype type;
  // JSON and stringify are looked up on the global object at call time, so a script that has
  // replaced either one gets its own version called.
  if (napi.napi_get_global(env, &global) != napi_ok) return {};
  napi_value key;
  if (napi.napi_create_string_utf8(env, "JSON", NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi.napi_get_property(env, global, key, &json) != napi_ok)
    return {};
  if (napi.napi_create_string_utf8(env, "stringify", NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi.napi_get_property(env, json, key, &stringify) != napi_ok)
    return {};
  if (napi.napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok) {
    // While an exception is pending most Node-API calls refuse to run, so it has to be taken off
    // before the caller can go on building and throwing its own error.
    bool pending = false;
    napi.napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi.napi_get_and_clear_last_exception(env, &ignored);
    }
    return {};
  }
  // stringify may succeed and still return undefined, for instance when toJSON does, so the type
  // is checked before the result is read as text.
  if (napi.napi_typeof(env, text, &type) != napi_ok || type != napi_string) return {};
  return string_of(env, text).value_or("");
}

// How a value that is not text is named in the reason.
std::string describe_value(napi_env env, napi_value value) {
  // For an error reason only: number 42 becomes "42", {a: 1} becomes "Object {"a":1}", and
  // undefined or null become their type names. Objects and functions can run script code here
  // (toJSON, getters), so a caller must have saved the status it wants to report beforehand.
  napi_valuetype type;
  if (napi.napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_number: {
      napi_value text;
      // Coercion gives the script's own spelling of the number, such as "1.5" or "NaN", which
      // std::to_string would not match.
      if (napi.napi_coerce_to_string(env, value, &text) == napi_ok)
        if (auto s = string_of(env, text)) return *s;
      return "Number";
    }
    case napi_boolean: {
      bool b = false;
      napi.napi_get_value_bool(env, value, &b);
      return b ? "true" : "false";
    }
    case napi_object: return "Object " + json_of(env, value);
    case napi_function: {
      std::string name;
      napi_value key, got;
      if (napi.napi_create_string_utf8(env, "name", NAPI_AUTO_LENGTH, &key) == napi_ok &&
          napi.napi_get_property(env, value, key, &got) == napi_ok)
        name = string_of(env, got).value_or("");
      // Covers a function without a name as well as one whose name property was replaced by
      // something that is not a string.
      if (name.empty()) name = "anonymous";
      return "function " + name + "(..) ";
    }
    default: return type_name(type);
  }
}

BindingResult<uint32_t> read_uint32(napi_env env, napi_value value) {
  uint32_t out = 0;
  napi_status status = napi.napi_get_value_uint32(env, value, &out);
  if (status == napi_ok) return out;
  napi_valuetype type;
  const char* name = napi.napi_typeof(env, value, &type) == napi_ok ? type_name(type) : "Unknown";
  return fail(status, std::string("Cannot convert a value of type ") + name + " to an unsigned 32-bit integer");
}

// No truthiness is applied: 0, null and "false" are refused, not converted.
BindingResult<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi.napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return fail(status, "Cannot convert the value to a boolean");
  return out;
}

BindingResult<std::vector<uint32_t>> read_uint32_list(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status status = napi.napi_is_array(env, value, &is_array);
  if (status != napi_ok) return fail(status, "Cannot tell whether the value is an array");
  // The call itself succeeded, so there is no failing status to pass on and napi_invalid_arg is
  // supplied here.
  if (!is_array) return fail(napi_invalid_arg, "The value is not an array");
  uint32_t length = 0;
  status = napi.napi_get_array_length(env, value, &length);
  if (status != napi_ok) return fail(status, "Failed to get Array length");
  std::vector<uint32_t> out;
  // The length is the script's to choose (a sparse array can claim 2^32 - 1
  // entries): reserving it whole could fail outside any conversion, on the
  // script thread, where a C++ exception takes the host process down.
  out.reserve(std::min<uint32_t>(length, 65536));
  // Past the reserved 65536 entries the vector grows as elements really arrive. A hole reads as
  // undefined, which read_uint32 refuses, so [0, , 2] ends at index 1 and a huge sparse array ends
  // at its first hole instead of being walked to its claimed length.
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    status = napi.napi_get_element(env, value, i, &element);
    if (status != napi_ok) return fail(status, "Failed to get element with index `" + std::to_string(i) + "`");
    auto n = read_uint32(env, element);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

// One key: absent (undefined) gives nullopt; null and every other value are
// present and go to the converter.
BindingResult<std::optional<napi_value>> lookup(napi_env env, napi_value object, const char* key) {
  // Two layers come back: the outer one says whether the lookup worked, the inner one whether the
  // key was there. Callers must test them in that order. The property read may run a getter, which
  // can throw.
  napi_value name, value;
  napi_status status = napi.napi_create_string_utf8(env, key, NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return fail(status, std::string("Failed to create property key with `") + key + "`");
  status = napi.napi_get_property(env, object, name, &value);
  if (status != napi_ok) return fail(status, std::string("Failed to get property with field `") + key + "`");
  napi_valuetype type;
  status = napi.napi_typeof(env, value, &type);
  if (status != napi_ok) return fail(status, "");
  if (type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>{value};
}

BindingError with_suffix(BindingError error, const std::string& suffix) {
  error.reason += suffix;
  return error;
}

// Reads one optional member of the options object.
template <typename T, typename Convert>
BindingResult<std::optional<T>> member(napi_env env, napi_value object, const char* key, Convert convert) {
  // Names the key in whichever reason comes back. A string given as dpi ends up as "Cannot convert
  // a value of type String to an unsigned 32-bit integer on NativeConvertOptions.dpi".
  const std::string suffix = std::string(" on NativeConvertOptions.") + key;
  auto found = lookup(env, object, key);
  if (!found) return std::unexpected(with_suffix(found.error(), suffix));
  // Only undefined counts as left out. A null dpi goes on to the converter and fails there.
  if (!*found) return std::optional<T>{};
  auto value = convert(env, **found);
  if (!value) return std::unexpected(with_suffix(value.error(), suffix));
  return std::optional<T>{std::move(*value)};
}

}  // namespace

// Uses the same two-step read as string_of, but keeps the failing status so that it can be
// reported with the reason.
BindingResult<std::string> read_text(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi.napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string text(length, '\0');
    size_t written = 0;
    status = napi.napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
    if (status == napi_ok) {
      text.resize(written);
      return text;
    }
  }
  // With a script exception already pending, describing the value would need calls that Node-API
  // refuses in that state, so the status goes back without wording.
  if (status == napi_pending_exception) return fail(status, "");
  return fail(status, "Cannot convert " + describe_value(env, value) + " to text");
}

namespace {

// The password is a secret: a value that is not text is named by its type
// only, so a numeric or object password never shows up in an error message.
BindingResult<std::string> read_password(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi.napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string text(length, '\0');
    size_t written = 0;
    status = napi.napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
    if (status == napi_ok) {
      text.resize(written);
      return text;
    }
  }
  if (status == napi_pending_exception) return fail(status, "");
  napi_valuetype type;
  const char* name = napi.napi_typeof(env, value, &type) == napi_ok ? type_name(type) : "Unknown";
  // This is the one difference from read_text: 1234 gives "Cannot convert a value of type Number
  // to text". Sharing the code through describe_value would put the digits into the message.
  return fail(status, std::string("Cannot convert a value of type ") + name + " to text");
}

}  // namespace

// Unlike the options, a crop has no optional parts: all four keys must be present. They are read
// in table order, so with several bad fields the first one is reported.
BindingResult<NativeCrop> read_native_crop(napi_env env, napi_value crop) {
  NativeCrop out;
  struct Field {
    const char* key;
    uint32_t* target;
  };
  // The targets point into out, so the table must not be used after out is returned.
  const Field fields[] = {{"x", &out.x}, {"y", &out.y}, {"width", &out.width}, {"height", &out.height}};
  for (const Field& f : fields) {
    // Called through member, this suffix comes before the outer one: a bad width ends in " on
    // NativeCrop.width on NativeConvertOptions.crop".
    const std::string suffix = std::string(" on NativeCrop.") + f.key;
    auto found = lookup(env, crop, f.key);
    if (!found) return std::unexpected(with_suffix(found.error(), suffix));
    if (!*found) return fail(napi_invalid_arg, std::string("Missing field `") + f.key + "`");
    auto value = read_uint32(env, **found);
    if (!value) return std::unexpected(with_suffix(value.error(), suffix));
    *f.target = *value;
  }
  return out;
}

// Reads the keys in a fixed order, which decides the error reported when several are wrong. An
// absent key leaves its optional empty; the defaults are filled in by render_pages. The result
// holds only C++ copies and no napi_value, so it stays valid after the script call's handles are
// gone.
BindingResult<NativeConvertOptions> read_native_convert_options(napi_env env, napi_value options) {
  NativeConvertOptions out;
  auto pages = member<std::vector<uint32_t>>(env, options, "pages", read_uint32_list);
  if (!pages) return std::unexpected(pages.error());
  out.pages = std::move(*pages);
  auto dpi = member<uint32_t>(env, options, "dpi", read_uint32);
  if (!dpi) return std::unexpected(dpi.error());
  out.dpi = *dpi;
  auto format = member<std::string>(env, options, "outputFormat", read_text);
  if (!format) return std::unexpected(format.error());
  out.output_format = std::move(*format);
  auto password = member<std::string>(env, options, "password", read_password);
  if (!password) return std::unexpected(password.error());
  out.password = std::move(*password);
  auto crop = member<NativeCrop>(env, options, "crop", read_native_crop);
  if (!crop) return std::unexpected(crop.error());
  out.crop = *crop;
  auto annotations = member<bool>(env, options, "renderAnnotations", read_bool);
  if (!annotations) return std::unexpected(annotations.error());
  out.render_annotations = *annotations;
  return out;
}

namespace {

// Runs when the host lets go of the Buffer. data points into the vector passed as hint, so
// deleting the vector frees both and data must not be freed separately.
void free_page_bytes(napi_env, void* data, void* hint) {
  delete static_cast<std::vector<uint8_t>*>(hint);
  (void)data;
}

BindingResult<napi_value> make_buffer(napi_env env, std::vector<uint8_t>& bytes) {
  napi_value buffer;
  // The vector moves to the heap and is freed by the buffer's finaliser.
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  // data() of an empty vector need not be null, so the empty case is given a definite null
  // pointer.
  void* data = owned->empty() ? nullptr : owned->data();
  napi_status status =
      napi.napi_create_external_buffer(env, owned->size(), data, free_page_bytes, owned, &buffer);
  if (status == napi_ok) return buffer;
  // Some hosts forbid Buffers over memory they did not allocate. The bytes are then copied into a
  // host-owned Buffer, and the vector is deleted here because no finaliser will do it.
  if (status == napi_no_external_buffers_allowed) {
    void* copy = nullptr;
    status = napi.napi_create_buffer_copy(env, owned->size(), owned->data(), &copy, &buffer);
    delete owned;
    if (status == napi_ok) return buffer;
    return fail(status, "Failed to create a Buffer for the page image");
  }
  // The vector belongs to the Buffer only after napi_ok. The other paths delete it exactly once,
  // so a new early return has to do the same.
  delete owned;
  return fail(status, "Failed to create a Buffer for the page image");
}

}  // namespace

// Builds the six values first and the object last, so a failure on the way never exposes a
// half-filled page to the script.
BindingResult<napi_value> write_native_page(napi_env env, NativePage& page) {
  napi_value index, data, mime, width, height, dpi;
  napi_status status;
  if ((status = napi.napi_create_uint32(env, page.page_index, &index)) != napi_ok)
    return fail(status, "Failed to create the value of `pageIndex`");
  // From here on page.data has been moved out, even if a later step fails, so the same page cannot
  // be written twice.
  auto buffer = make_buffer(env, page.data);
  if (!buffer) return std::unexpected(buffer.error());
  data = *buffer;
  if ((status = napi.napi_create_string_utf8(env, page.mime_type.data(), page.mime_type.size(), &mime)) != napi_ok)
    return fail(status, "Failed to create the value of `mimeType`");
  if ((status = napi.napi_create_uint32(env, page.width, &width)) != napi_ok)
    return fail(status, "Failed to create the value of `width`");
  if ((status = napi.napi_create_uint32(env, page.height, &height)) != napi_ok)
    return fail(status, "Failed to create the value of `height`");
  if ((status = napi.napi_create_uint32(env, page.dpi, &dpi)) != napi_ok)
    return fail(status, "Failed to create the value of `dpi`");
  napi_value object;
  if ((status = napi.napi_create_object(env, &object)) != napi_ok) return fail(status, "Failed to create object");
  // Properties defined through Node-API are read-only and hidden from enumeration by default.
  // These flags make them behave like ones set by plain assignment, so Object.keys and
  // JSON.stringify see them.
  const auto attrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor props[] = {
      {"pageIndex", nullptr, nullptr, nullptr, nullptr, index, attrs, nullptr},
      {"data", nullptr, nullptr, nullptr, nullptr, data, attrs, nullptr},
      {"mimeType", nullptr, nullptr, nullptr, nullptr, mime, attrs, nullptr},
      {"width", nullptr, nullptr, nullptr, nullptr, width, attrs, nullptr},
      {"height", nullptr, nullptr, nullptr, nullptr, height, attrs, nullptr},
      {"dpi", nullptr, nullptr, nullptr, nullptr, dpi, attrs, nullptr},
  };
  // The count must match the number of entries in props; change both together when adding a field.
  if ((status = napi.napi_define_properties(env, object, 6, props)) != napi_ok)
    return fail(status, "Failed to define properties");
  return object;
}

// Keeps the order of the vector, and an empty vector gives an empty array. After a failure the
// pages already converted have lost their bytes, so the call cannot be repeated with the same
// vector.
BindingResult<napi_value> write_native_pages(napi_env env, std::vector<NativePage>& pages) {
  napi_value array;
  napi_status status = napi.napi_create_array_with_length(env, pages.size(), &array);
  if (status != napi_ok) return fail(status, "Failed to create the result array");
  for (size_t i = 0; i < pages.size(); i++) {
    auto object = write_native_page(env, pages[i]);
    if (!object) return std::unexpected(object.error());
    status = napi.napi_set_element(env, array, static_cast<uint32_t>(i), *object);
    if (status != napi_ok) return fail(status, "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

}  // namespace lintaro
