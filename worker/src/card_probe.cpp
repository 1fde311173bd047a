/*
 * Collects a report on each device in ggml's registry and lets choose_card, which queries no
 * registry itself, pick the first discrete card, so the selection rule works on any list of
 * reports.
 */
#include "card_probe.h"

#include <mutex>
#include <vector>

namespace qvn {

CardProbe choose_card(std::span<const DeviceReport> devices) {
  for (const DeviceReport& report : devices) {
    if (report.type != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
    CardProbe probe{report.device, report.description, report.free_bytes, report.total_bytes};
    // A card that reports more free than total memory cannot be trusted for
    // layer placement; count it as full.
    if (probe.total_bytes < probe.free_bytes) probe.free_bytes = 0;
    return probe;
  }
  return {};
}

CardProbe probe_card() {
  // Concurrent first callers wait here until loading has finished, so the device count below
  // includes the loaded backends.
  static std::once_flag backends_loaded;
  std::call_once(backends_loaded, [] { ggml_backend_load_all(); });
  std::vector<DeviceReport> devices;
  const size_t count = ggml_backend_dev_count();
  for (size_t i = 0; i < count; ++i) {
    DeviceReport report;
    report.device = ggml_backend_dev_get(i);
    report.type = ggml_backend_dev_type(report.device);
    // Only devices that choose_card can pick are asked for description and memory; the others keep
    // empty values.
    if (report.type == GGML_BACKEND_DEVICE_TYPE_GPU) {
      const char* description = ggml_backend_dev_description(report.device);
      report.description = description ? description : "";
      size_t free = 0, total = 0;
      ggml_backend_dev_memory(report.device, &free, &total);
      report.free_bytes = free;
      report.total_bytes = total;
    }
    devices.push_back(std::move(report));
  }
  return choose_card(devices);
}

}  // namespace qvn
