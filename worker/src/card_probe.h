// Looking for a graphics card through ggml's backend registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ggml-backend.h"

namespace qvn {

struct CardProbe {
  ggml_backend_dev_t device = nullptr;  // none found
  std::string description;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// One registered device as the registry describes it.
struct DeviceReport {
  ggml_backend_dev_t device = nullptr;
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
  std::string description;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// The first discrete graphics card in registry order; processors, integrated
// graphics and accelerators never count.
CardProbe choose_card(std::span<const DeviceReport> devices);

// Loads ggml's optional backend libraries (once per process) and probes the
// registry. Only the graphics build registers a graphics device.
CardProbe probe_card();

}  // namespace qvn
