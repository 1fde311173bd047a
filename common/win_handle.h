// Ownership of Windows handles.
#pragma once

#include <windows.h>

#include <memory>

namespace qvn {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A kernel handle closed once on destruction. INVALID_HANDLE_VALUE, as some
// calls return on failure, is treated as no handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  HANDLE get() const { return h_.get(); }
  HANDLE release() { return h_.release(); }
  void reset(HANDLE h = nullptr) { h_.reset(h == INVALID_HANDLE_VALUE ? nullptr : h); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  std::unique_ptr<void, HandleCloser> h_;
};

}  // namespace qvn
