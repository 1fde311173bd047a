/*
 * Reads the CPUID and XGETBV registers into a plain struct and decides from that struct alone
 * whether the AVX2-level code can run. A register that could not be read stays 0, so the bits
 * needed from it count as absent.
 */
#include "processor_check.h"

#include <cpuid.h>

namespace qvn {

bool processor_capable(const CpuidRegisters& regs) {
  using namespace cpuid_bits;
  const uint32_t leaf1_needed = kFma | kOsxsave | kAvx | kF16c;
  const uint32_t leaf7_needed = kAvx2 | kBmi2;
  // Each masked value must equal its whole mask, since one missing bit is enough to refuse.
  return regs.max_leaf >= 7 && (regs.leaf1_ecx & leaf1_needed) == leaf1_needed &&
         (regs.xcr0 & kXcr0SseAvx) == kXcr0SseAvx && (regs.leaf7_ebx & leaf7_needed) == leaf7_needed;
}

CpuidRegisters read_cpuid_registers() {
  CpuidRegisters regs;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  regs.max_leaf = eax;
  if (regs.max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    regs.leaf1_ecx = ecx;
  }
  if (regs.max_leaf >= 7) {
    // Leaf 7 has subleaves, so ECX must be set to 0 for the query.
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    regs.leaf7_ebx = ebx;
  }
  // XGETBV faults unless the OS enabled XSAVE, so it is only asked then.
  if (regs.leaf1_ecx & cpuid_bits::kOsxsave) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    regs.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  return regs;
}

}  // namespace qvn
