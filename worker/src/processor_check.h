// Whether this processor and operating system can run the AVX2-level kernels
// of the graphics and AVX2 builds.
#pragma once

#include <cstdint>

namespace qvn {

// The register values the decision reads. Kept apart from the reading so the
// decision can be checked for processors this machine is not.
struct CpuidRegisters {
  uint32_t max_leaf = 0;   // leaf 0 EAX
  uint32_t leaf1_ecx = 0;  // leaf 1 ECX
  uint32_t leaf7_ebx = 0;  // leaf 7 subleaf 0 EBX; 0 when max_leaf < 7
  uint64_t xcr0 = 0;       // XGETBV(0); 0 when the OS has not enabled XSAVE
};

namespace cpuid_bits {
inline constexpr uint32_t kFma = 1u << 12;
inline constexpr uint32_t kOsxsave = 1u << 27;
inline constexpr uint32_t kAvx = 1u << 28;
inline constexpr uint32_t kF16c = 1u << 29;
inline constexpr uint32_t kAvx2 = 1u << 5;
inline constexpr uint32_t kBmi2 = 1u << 8;
inline constexpr uint64_t kXcr0SseAvx = (1u << 1) | (1u << 2);
}  // namespace cpuid_bits

bool processor_capable(const CpuidRegisters& regs);

CpuidRegisters read_cpuid_registers();

}  // namespace qvn
