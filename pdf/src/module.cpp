// The module's face towards the script: registration, convertPath and
// convertBytes, and how their outcomes become promise settlements.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "errors.h"
#include "napi_host.h"
#include "options.h"
#include "render.h"
#include "worker_pool.h"

namespace lintaro {
namespace {

// Throws a binding-layer error at the call: an exception already in flight
// goes on unchanged, a pending one is re-thrown, else a new Error is made.
void throw_binding_error(napi_env env, const BindingError& error) {
  // The exception is already waiting in the environment and surfaces when the native callback
  // returns.
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  if (napi.napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    if (napi.napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi.napi_throw(env, exception);
    return;
  }
  // The status name becomes the error's code property: status 9 gives an Error whose code is
  // "GenericFailure". If even these values cannot be made, nothing is thrown here.
  napi_value code, message, value;
  const std::string_view status = napi_status_name(error.status);
  if (napi.napi_create_string_utf8(env, status.data(), status.size(), &code) != napi_ok ||
      napi.napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      napi.napi_create_error(env, code, message, &value) != napi_ok)
    return;
  napi.napi_throw(env, value);
}

// Builds the error as a value to reject a promise with, and does not throw it. Returns nullptr if
// a step fails, so callers must test the result before using it.
napi_value make_error(napi_env env, int status, const std::string& reason) {
  napi_value code, message, value;
  const std::string_view name = napi_status_name(status);
  if (napi.napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi.napi_create_string_utf8(env, reason.data(), reason.size(), &message) != napi_ok ||
      napi.napi_create_error(env, code, message, &value) != napi_ok)
    return nullptr;
  return value;
}

// How one conversion ended, carried from the worker to the script thread.
struct Outcome {
  // Starts as JoinFailure so that an outcome nobody filled in reads as a failure and not as an
  // empty list of pages.
  enum class Kind { Pages, Error, JoinFailure } kind = Kind::JoinFailure;
  std::vector<NativePage> pages;
  ConvertError error{ConvertErrorCode::RenderError, {}};
  std::string join_failure;
};

// Everything one conversion needs, with one owner at a time: convert and start hold it in a
// unique_ptr, the worker gets it as a raw pointer, and settle_on_script_thread takes it back and
// frees it.
struct Call {
  ConvertRequest request;
  napi_deferred deferred = nullptr;
  napi_threadsafe_function settle = nullptr;
  Outcome outcome;
};

// Runs on the script thread once the worker has queued the call, since promises can be settled
// only there.
void settle_on_script_thread(napi_env env, napi_value, void*, void* data) {
  // Taking ownership first frees the call on each return below, including the one for a missing
  // environment.
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  if (!env) return;  // the environment is going away: nothing to settle
  Outcome& outcome = call->outcome;
  if (outcome.kind == Outcome::Kind::Pages) {
    // Creating the script values can fail even after a good conversion; the promise is then
    // rejected with that binding error.
    auto array = write_native_pages(env, outcome.pages);
    if (array) {
      napi.napi_resolve_deferred(env, call->deferred, *array);
      return;
    }
    if (napi_value e = make_error(env, array.error().status, array.error().reason))
      napi.napi_reject_deferred(env, call->deferred, e);
    return;
  }
  const bool join = outcome.kind == Outcome::Kind::JoinFailure;
  // An InvalidCrop error with message "x" rejects with status 1 and "INVALID_CROP: x"; a join
  // failure carries status 9 and the RENDER_ERROR prefix.
  const int status = join ? napi_generic_failure : convert_error_status(outcome.error.code);
  const std::string reason =
      join ? "RENDER_ERROR: Task join failure: " + outcome.join_failure : convert_error_reason(outcome.error);
  if (napi_value e = make_error(env, status, reason)) napi.napi_reject_deferred(env, call->deferred, e);
}

// Runs on a pool thread, so it must not touch script values; the thread-safe function is its only
// way back. Exceptions are caught and recorded as a JoinFailure, so they neither escape into the
// pool nor leave the promise pending.
void run_conversion(Call* call) {
  try {
    auto result = render_pages(call->request);
    if (result) {
      call->outcome.kind = Outcome::Kind::Pages;
      call->outcome.pages = std::move(*result);
    } else {
      call->outcome.kind = Outcome::Kind::Error;
      call->outcome.error = std::move(result.error());
    }
  } catch (const std::exception& e) {
    call->outcome.kind = Outcome::Kind::JoinFailure;
    call->outcome.join_failure = std::string("the conversion task ended abnormally: ") + e.what();
  } catch (...) {
    call->outcome.kind = Outcome::Kind::JoinFailure;
    call->outcome.join_failure = "the conversion task ended abnormally";
  }
  // The document's bytes are not needed to settle: free them now.
  call->request = ConvertRequest{};
  // Copied out because the script thread may free the call as soon as it is queued, before the
  // release below.
  napi_threadsafe_function settle = call->settle;
  // If queueing fails, settle_on_script_thread will not receive the call, so it is freed here.
  if (napi.napi_call_threadsafe_function(settle, call, napi_tsfn_blocking) != napi_ok) delete call;
  napi.napi_release_threadsafe_function(settle, napi_tsfn_release);
}

// Third argument: undefined and null mean none, anything else must be text.
BindingResult<std::optional<std::string>> read_location(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi.napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(BindingError{status, "Cannot read the library location"});
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>{};
  auto text = read_text(env, value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

// Missing options give a default-constructed NativeConvertOptions; anything else goes to the
// reader, whose error is passed on.
BindingResult<NativeConvertOptions> read_options(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi.napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(BindingError{status, "Cannot read the options"});
  if (type == napi_undefined || type == napi_null) return NativeConvertOptions{};
  return read_native_convert_options(env, value);
}

// Makes the promise and hands the call to the pool; nullptr after a throw.
napi_value start(napi_env env, std::unique_ptr<Call> call) {
  napi_value promise, name;
  napi_status status = napi.napi_create_promise(env, &call->deferred, &promise);
  if (status != napi_ok) {
    throw_binding_error(env, {status, "Failed to create the promise"});
    return nullptr;
  }
  status = napi.napi_create_string_utf8(env, "lintaro_pdf_raster", NAPI_AUTO_LENGTH, &name);
  // Skipped if the name could not be made, so the check below sees the first failure. The queue
  // size 0 means no limit, so the worker's blocking call does not wait, and the thread count 1
  // stands for that single worker.
  if (status == napi_ok)
    status = napi.napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                                  settle_on_script_thread, &call->settle);
  if (status != napi_ok) {
    // The promise cannot be settled without the channel: reject it now so it
    // does not hang, and throw as for any failed step.
    if (napi_value e = make_error(env, status, "Failed to create the completion channel"))
      napi.napi_reject_deferred(env, call->deferred, e);
    throw_binding_error(env, {status, "Failed to create the completion channel"});
    return nullptr;
  }
  // Ownership is given up only once the promise and the channel both exist; the earlier returns
  // let the unique_ptr free the call. After the hand-over the worker may be using it, so raw must
  // not be touched here again.
  Call* raw = call.release();
  run_on_worker_pool([raw] { run_conversion(raw); });
  return promise;
}

enum class SourceKind { Path, Bytes };

// Reads the arguments in order (source, options, library location) and throws for the first bad
// one. All of it happens here, before the worker starts, because script values may be used only on
// the script thread.
napi_value convert(napi_env env, napi_callback_info info, SourceKind kind) {
  size_t argc = 3;
  napi_value argv[3];
  napi_status status = napi.napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok) {
    throw_binding_error(env, {status, "The function call cannot be set up: its arguments are unavailable"});
    return nullptr;
  }
  napi_value undefined;
  napi.napi_get_undefined(env, &undefined);
  // argc now holds the number of arguments really passed. For a call with one, argv[1] and argv[2]
  // become undefined, which read_options and read_location take as not given.
  for (size_t i = argc; i < 3; i++) argv[i] = undefined;

  auto call = std::make_unique<Call>();
  if (kind == SourceKind::Path) {
    auto path = read_text(env, argv[0]);
    if (!path) {
      throw_binding_error(env, path.error());
      return nullptr;
    }
    call->request.source = std::move(*path);
  } else {
    // Keeps the buffer object alive while its bytes are read; both the failure path and the normal
    // path below delete the reference.
    napi_ref ref;
    status = napi.napi_create_reference(env, argv[0], 1, &ref);
    if (status != napi_ok) {
      throw_binding_error(env, {status, "Failed to create reference from Buffer"});
      return nullptr;
    }
    void* data = nullptr;
    size_t length = 0;
    status = napi.napi_get_buffer_info(env, argv[0], &data, &length);
    if (status != napi_ok) {
      napi.napi_delete_reference(env, ref);
      throw_binding_error(env, {status, "Failed to get Buffer pointer and length"});
      return nullptr;
    }
    // The conversion owns a copy: the script may change or detach its buffer.
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A buffer of length 0 gives an empty vector.
    call->request.source = std::vector<uint8_t>(bytes, bytes + length);
    napi.napi_delete_reference(env, ref);
  }

  auto options = read_options(env, argv[1]);
  if (!options) {
    throw_binding_error(env, options.error());
    return nullptr;
  }
  call->request.options = std::move(*options);

  auto location = read_location(env, argv[2]);
  if (!location) {
    throw_binding_error(env, location.error());
    return nullptr;
  }
  call->request.library_location = std::move(*location);
  return start(env, std::move(call));
}

napi_value convert_path(napi_env env, napi_callback_info info) { return convert(env, info, SourceKind::Path); }
napi_value convert_bytes(napi_env env, napi_callback_info info) { return convert(env, info, SourceKind::Bytes); }

// name is what the script calls, while native_name appears only in the error text. On failure an
// exception has been thrown and the caller must stop.
bool register_function(napi_env env, napi_value exports, const char* name, const char* native_name,
                       napi_callback callback) {
  napi_value fn;
  napi_status status = napi.napi_create_function(env, name, std::strlen(name), callback, nullptr, &fn);
  if (status != napi_ok) {
    throw_binding_error(env, {status, std::string("Failed to register function `") + native_name + "`"});
    return false;
  }
  status = napi.napi_set_named_property(env, exports, name, fn);
  if (status != napi_ok) {
    throw_binding_error(env, {status, std::string("Failed to register function `") + native_name + "`"});
    return false;
  }
  return true;
}

}  // namespace
}  // namespace lintaro

extern "C" {

// resolve_napi_host has to come first: the calls made during registration go through the napi
// table, whose members are null until then. A nullptr result means that an exception is pending.
__declspec(dllexport) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace lintaro;
  // A host without Node-API cannot be told anything: the module stays empty.
  if (!resolve_napi_host()) return exports;
  if (!register_function(env, exports, "convertPath", "convert_path", convert_path)) return nullptr;
  if (!register_function(env, exports, "convertBytes", "convert_bytes", convert_bytes)) return nullptr;
  return exports;
}

// Read by the host to choose which Node-API version's behaviour this module gets.
__declspec(dllexport) int32_t node_api_module_get_api_version_v1(void) { return 8; }

}
