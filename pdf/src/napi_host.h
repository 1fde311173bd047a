// The Node-API entry points of the host that loaded this module. They are
// looked up by name in the host's executable at load time, so the module
// needs no import library and loads in any host that exports them.
#pragma once

#include <node_api.h>

namespace lintaro {

struct NapiHost {
#define LINTARO_NAPI_FUNCTIONS(X)                                                        \
  X(napi_get_cb_info) X(napi_get_value_string_utf8) X(napi_get_value_uint32)             \
  X(napi_get_value_bool) X(napi_typeof) X(napi_create_string_utf8) X(napi_get_property)  \
  X(napi_set_named_property) X(napi_create_function) X(napi_create_error)                \
  X(napi_throw) X(napi_is_exception_pending) X(napi_get_and_clear_last_exception)        \
  X(napi_create_reference) X(napi_delete_reference) X(napi_get_buffer_info)              \
  X(napi_create_promise) X(napi_resolve_deferred) X(napi_reject_deferred)                \
  X(napi_create_threadsafe_function) X(napi_call_threadsafe_function)                    \
  X(napi_release_threadsafe_function) X(napi_is_array) X(napi_get_array_length)          \
  X(napi_get_element) X(napi_set_element) X(napi_create_array_with_length)               \
  X(napi_create_uint32) X(napi_create_object) X(napi_define_properties)                  \
  X(napi_create_external_buffer) X(napi_create_buffer_copy) X(napi_coerce_to_string)     \
  X(napi_get_global) X(napi_call_function) X(napi_get_undefined)
#define LINTARO_NAPI_MEMBER(name) decltype(&::name) name = nullptr;
  LINTARO_NAPI_FUNCTIONS(LINTARO_NAPI_MEMBER)
#undef LINTARO_NAPI_MEMBER
};

// Filled once by resolve_napi_host; null members mean the host lacks them.
extern NapiHost napi;

// Looks every entry point up; false when one is missing.
bool resolve_napi_host();

}  // namespace lintaro
