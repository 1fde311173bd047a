/* Test equipment: a native pdfium.dll made from the WebAssembly build of the
 * renderer (translated to C by wasm2c). This file is the host side of that
 * module: the wasm2c runtime, the module's imports, and native FPDF_* exports
 * that marshal their arguments into the module's linear memory.
 *
 * The linear memory is reserved once at its maximum size and committed as it
 * grows, so it never moves: bitmap buffers handed out by FPDFBitmap_GetBuffer
 * stay valid for the bitmap's whole life, as with a real build.
 *
 * Every export takes one lock and is guarded against traps: a trap inside the
 * module makes that call fail (NULL / 0) instead of ending the process. */

#include <windows.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pdfium_w2c.h"

/* Unit of the memory sizes in this runtime: 16 pages are 1,048,576 bytes. */
#define WASM_PAGE 65536u

/* ---------------------------------------------------------------- runtime */

uint32_t wasm_rt_call_stack_depth;
uint32_t wasm_rt_saved_call_stack_depth;

/* Where a trap lands: set by every export around its call into the module. */
static void* g_trap_target[5];
/* Set around calls into the module, while g_trap_target has a frame to jump to. With it clear,
   wasm_rt_trap has nowhere to land and aborts the process. */
static bool g_trap_armed;

typedef struct {
  uint32_t params, results;
  wasm_rt_type_t types[16];
} glue_func_type;

/* Registered signatures. An entry's position plus one is the id given out for it, so entries must
   keep their order. */
static glue_func_type* g_types;
static uint32_t g_type_count;

void wasm_rt_trap(wasm_rt_trap_t code) {
  (void)code;
  if (!g_trap_armed) abort();
  __builtin_longjmp(g_trap_target, 1);
}

/* Gives equal signatures the same id, so comparing two ids is enough to compare two signatures.
   The first signature gets 1, a repeat of it gets 1 again, and the next different one gets 2; 0 is
   not handed out. */
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  glue_func_type t;
  /* Cleared in full because the memcmp below also compares the unused type slots. */
  memset(&t, 0, sizeof t);
  t.params = params;
  t.results = results;
  if (params + results > 16) abort();
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params + results; i++) t.types[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  for (uint32_t i = 0; i < g_type_count; i++)
    if (memcmp(&g_types[i], &t, sizeof t) == 0) return i + 1;
  g_types = realloc(g_types, (g_type_count + 1) * sizeof t);
  if (!g_types) abort();
  g_types[g_type_count++] = t;
  return g_type_count;
}

void wasm_rt_init(void) {}
bool wasm_rt_is_initialized(void) { return true; }
void wasm_rt_free(void) {}

/* Reserves address space for the maximum but commits just the initial pages. With 16 initial pages
   and a maximum of 256, 16 MiB is reserved and 1 MiB is usable; the rest stays inaccessible until
   wasm_rt_grow_memory commits it. */
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  /* Widened before multiplying: 65536 pages are 4 GiB, which a 32-bit product would wrap to 0. */
  size_t reserve = (size_t)max_pages * WASM_PAGE;
  uint8_t* base = VirtualAlloc(NULL, reserve, MEM_RESERVE, PAGE_NOACCESS);
  if (!base || !VirtualAlloc(base, (size_t)initial_pages * WASM_PAGE, MEM_COMMIT, PAGE_READWRITE)) abort();
  memory->data = base;
  memory->pages = initial_pages;
  memory->max_pages = max_pages;
  memory->size = initial_pages * WASM_PAGE;
}

/* Returns the old page count, or -1 with nothing changed. It commits the range right behind the
   current pages, so existing pointers stay valid: growing 16 pages by 4 commits from offset
   1,048,576 and returns 16. A delta of 0 reports the size and skips VirtualAlloc, which rejects an
   empty range. */
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  uint32_t old_pages = memory->pages;
  uint64_t new_pages = (uint64_t)old_pages + delta;
  if (new_pages > memory->max_pages) return (uint32_t)-1;
  if (delta && !VirtualAlloc(memory->data + (size_t)old_pages * WASM_PAGE, (size_t)delta * WASM_PAGE,
                             MEM_COMMIT, PAGE_READWRITE))
    return (uint32_t)-1;
  memory->pages = (uint32_t)new_pages;
  memory->size = (uint32_t)(new_pages * WASM_PAGE);
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) { (void)memory; }

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements) {
  table->size = elements;
  table->max_size = max_elements;
  /* Zeroed entries have a null func, which table_entry turns into a trap. At least one element is
     requested, because calloc may return NULL for a size of zero and that would look like a
     failure. */
  table->data = calloc(elements ? elements : 1, sizeof(wasm_rt_funcref_t));
  if (!table->data) abort();
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) { (void)table; }

/* Returns the old size, which is also the index of the first new slot: growing a table of 500 by 1
   returns 500, and slot 500 holds init. start_module depends on this to learn where its bridge
   landed. */
uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t* table, uint32_t delta, wasm_rt_funcref_t init) {
  uint32_t old = table->size;
  uint64_t n = (uint64_t)old + delta;
  if (n > table->max_size) return (uint32_t)-1;
  /* Kept in a separate pointer so that a failed realloc leaves the old table in place. */
  wasm_rt_funcref_t* d = realloc(table->data, (size_t)(n ? n : 1) * sizeof *d);
  if (!d) return (uint32_t)-1;
  for (uint64_t i = old; i < n; i++) d[i] = init;
  table->data = d;
  table->size = (uint32_t)n;
  return old;
}

/* ------------------------------------------------------------ the instance */

struct Z_env_instance_t { int unused; };
struct Z_wasi_snapshot_preview1_instance_t { int unused; };

/* The single module instance behind the exports; handles given to callers are addresses in its
   memory. */
static Z_pdfium_instance_t g_inst;
static struct Z_env_instance_t g_env;
static struct Z_wasi_snapshot_preview1_instance_t g_wasi;
/* Held for the whole of a guarded call, so it covers the instance, the owned list, the reader
   slots and the jump targets together. */
static CRITICAL_SECTION g_lock;
static INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
/* Stays false if the module's constructors trap or the table cannot take the bridge; guarded
   exports then return 0 without entering the module. */
static bool g_ready;
static uint32_t g_get_block_index; /* table slot of the file-reader bridge */

#define MEM (g_inst.w2c_memory)

/* The sum is made in 64 bits: address 0xFFFFFFFF with length 2 gives 4,294,967,297 and fails,
   where a 32-bit sum would wrap to 1 and pass. */
static bool in_memory(uint32_t addr, uint64_t len) { return (uint64_t)addr + len <= MEM.size; }
/* Turns a module address into a host pointer without a range check, which is left to the caller. */
static uint8_t* at(uint32_t addr) { return MEM.data + addr; }
/* An address outside the memory is skipped silently. memcpy also copes with an unaligned address. */
static void put32(uint32_t addr, uint32_t v) { if (in_memory(addr, 4)) memcpy(at(addr), &v, 4); }

/* ----------------------------------------------------------------- imports */

/* Emscripten's setjmp/longjmp emulation: invoke_* runs a table function and
 * turns a longjmp thrown inside it into setThrew(1, 0), as its JavaScript
 * counterpart does. */
static void** g_longjmp_target;

/* Returns just for a filled slot within the table. In the other cases wasm_rt_trap does not come
   back, so callers need no null test. */
static wasm_rt_funcref_t* table_entry(uint32_t index) {
  wasm_rt_funcref_table_t* t = &g_inst.w2c___indirect_function_table;
  if (index >= t->size || !t->data[index].func) wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT);
  return &t->data[index];
}

/* A longjmp skips the cleanup of the functions it leaves, so the module's stack pointer and the
   call depth are saved first and put back on the jump path, before setThrew reports the jump. Both
   paths restore the previous target. Nested invokes have their own buf, so a throw lands in the
   innermost one. */
#define INVOKE_BODY(CALL)                                               \
  void* buf[5];                                                         \
  void** prev = g_longjmp_target;                                       \
  uint32_t sp = Z_pdfiumZ_emscripten_stack_get_current(&g_inst);        \
  uint32_t depth = wasm_rt_call_stack_depth;                            \
  if (__builtin_setjmp(buf) == 0) {                                     \
    g_longjmp_target = buf;                                             \
    CALL;                                                               \
    g_longjmp_target = prev;                                            \
  } else {                                                              \
    g_longjmp_target = prev;                                            \
    wasm_rt_call_stack_depth = depth;                                   \
    Z_pdfiumZ__emscripten_stack_restore(&g_inst, sp);                   \
    Z_pdfiumZ_setThrew(&g_inst, 1, 0);                                  \
  }

/* Both macros cast the untyped entry to the signature that the caller names and need a local e
   holding that entry. The leading void* receives the module instance. */
#define FN(ret, ...) ((ret(*)(void*, __VA_ARGS__))e->func)
#define FN0(ret) ((ret(*)(void*))e->func)

/* The letters after invoke_ spell the signature: the first is the result, v for none and i for a
   32-bit integer, and the rest are the arguments that follow the table index. */
void Z_envZ_invoke_v(struct Z_env_instance_t* env, u32 i) {
  (void)env;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); FN0(void)(e->module_instance); })
}
void Z_envZ_invoke_vi(struct Z_env_instance_t* env, u32 i, u32 a) {
  (void)env;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); FN(void, u32)(e->module_instance, a); })
}
void Z_envZ_invoke_vii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b) {
  (void)env;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); FN(void, u32, u32)(e->module_instance, a, b); })
}
void Z_envZ_invoke_viii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b, u32 c) {
  (void)env;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); FN(void, u32, u32, u32)(e->module_instance, a, b, c); })
}
void Z_envZ_invoke_viiii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b, u32 c, u32 d) {
  (void)env;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); FN(void, u32, u32, u32, u32)(e->module_instance, a, b, c, d); })
}
/* No parameter is called e, because the local of that name in the macro argument would hide it. */
void Z_envZ_invoke_viiiiiiiii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b, u32 c, u32 d, u32 f, u32 g,
                              u32 h, u32 j, u32 k) {
  (void)env;
  INVOKE_BODY({
    wasm_rt_funcref_t* e = table_entry(i);
    FN(void, u32, u32, u32, u32, u32, u32, u32, u32, u32)(e->module_instance, a, b, c, d, f, g, h, j, k);
  })
}
u32 Z_envZ_invoke_ii(struct Z_env_instance_t* env, u32 i, u32 a) {
  (void)env;
  /* Stays 0 when a longjmp cuts the call short; the module learns of the jump through setThrew,
     not through this value. */
  u32 r = 0;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); r = FN(u32, u32)(e->module_instance, a); })
  return r;
}
u32 Z_envZ_invoke_iii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b) {
  (void)env;
  u32 r = 0;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); r = FN(u32, u32, u32)(e->module_instance, a, b); })
  return r;
}
u32 Z_envZ_invoke_iiii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b, u32 c) {
  (void)env;
  u32 r = 0;
  INVOKE_BODY({ wasm_rt_funcref_t* e = table_entry(i); r = FN(u32, u32, u32, u32)(e->module_instance, a, b, c); })
  return r;
}
u32 Z_envZ_invoke_iiiii(struct Z_env_instance_t* env, u32 i, u32 a, u32 b, u32 c, u32 d) {
  (void)env;
  u32 r = 0;
  INVOKE_BODY({
    wasm_rt_funcref_t* e = table_entry(i);
    r = FN(u32, u32, u32, u32, u32)(e->module_instance, a, b, c, d);
  })
  return r;
}

void Z_envZ__emscripten_throw_longjmp(struct Z_env_instance_t* env) {
  (void)env;
  /* With no invoke active there is no frame to jump to, so the throw becomes a trap and the
     running export fails. */
  if (!g_longjmp_target) wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
  __builtin_longjmp(g_longjmp_target, 1);
}

void Z_envZ__abort_js(struct Z_env_instance_t* env) {
  (void)env;
  /* An abort inside the module ends the current export call with 0 while a trap target is armed,
     so the host process carries on. */
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

void Z_envZ___assert_fail(struct Z_env_instance_t* env, u32 a, u32 b, u32 c, u32 d) {
  (void)env; (void)a; (void)b; (void)c; (void)d;
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

void Z_envZ__emscripten_memcpy_js(struct Z_env_instance_t* env, u32 dest, u32 src, u32 n) {
  (void)env;
  /* Both ranges are checked before a byte is copied, so a bad one traps with the memory untouched. */
  if (!in_memory(dest, n) || !in_memory(src, n)) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memmove(at(dest), at(src), n);
}

/* Grows to the larger of the request and the current size plus a fifth, rounded up to whole pages.
   At 256 pages (16,777,216 bytes) a request for 17,000,000 is raised to 20,132,659, which needs
   308 pages, so 52 are added. Returns 1 on success and 0 on failure. */
u32 Z_envZ_emscripten_resize_heap(struct Z_env_instance_t* env, u32 requested) {
  (void)env;
  uint64_t want = requested;
  uint64_t grown = (uint64_t)MEM.size + MEM.size / 5; /* grow ahead, like the JavaScript side */
  if (grown > want) want = grown;
  uint64_t pages = (want + WASM_PAGE - 1) / WASM_PAGE;
  if (pages > MEM.max_pages) pages = MEM.max_pages;
  /* The cap above may cut off the extra growth; the call fails here when the request itself does
     not fit under the maximum. */
  if ((uint64_t)pages * WASM_PAGE < requested) return 0;
  if (pages <= MEM.pages) return 1;
  return wasm_rt_grow_memory(&MEM, (uint32_t)(pages - MEM.pages)) != (uint32_t)-1;
}

f64 Z_envZ_emscripten_date_now(struct Z_env_instance_t* env) {
  (void)env;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  /* FILETIME counts 100-nanosecond ticks from 1601. The subtraction moves the origin to 1970, and
     10000 ticks make one millisecond, so 15000 ticks past it give 1.5. */
  return (double)(t - 116444736000000000ull) / 10000.0;
}

/* Writes the string with its terminator or nothing at all, so the module does not see a cut-off
   name. "UTC" takes 4 bytes of the 17 allowed. */
static void write_cstr(u32 addr, const char* s, u32 cap) {
  size_t n = strlen(s) + 1;
  if (n > cap || !in_memory(addr, n)) return;
  memcpy(at(addr), s, n);
}

/* Reports a zero offset and no daylight saving, in step with _localtime_js below, which also
   answers in UTC. */
void Z_envZ__tzset_js(struct Z_env_instance_t* env, u32 timezone, u32 daylight, u32 std_name, u32 dst_name) {
  (void)env;
  put32(timezone, 0);
  put32(daylight, 0);
  write_cstr(std_name, "UTC", 17);
  write_cstr(dst_name, "UTC", 17);
}

/* struct tm of the module: nine ints, then long tm_gmtoff and const char* tm_zone. */
static void fill_tm(u32 lo, u32 hi, u32 tm_addr) {
  /* The 64-bit time arrives as two halves: hi 1 and lo 0 give 4,294,967,296, and both halves at
     0xFFFFFFFF give -1. */
  int64_t t = (int64_t)(((uint64_t)hi << 32) | lo);
  time_t tt = (time_t)t;
  struct tm* g = gmtime(&tt);
  int32_t v[11] = {0};
  if (g) {
    v[0] = g->tm_sec; v[1] = g->tm_min; v[2] = g->tm_hour; v[3] = g->tm_mday; v[4] = g->tm_mon;
    v[5] = g->tm_year; v[6] = g->tm_wday; v[7] = g->tm_yday; v[8] = 0;
  }
  /* Copies 44 bytes. The last two slots stay 0, meaning no offset and a null zone name, and if
     gmtime rejects the time the whole record is zero. */
  if (in_memory(tm_addr, sizeof v)) memcpy(at(tm_addr), v, sizeof v);
}

void Z_envZ__localtime_js(struct Z_env_instance_t* env, u32 lo, u32 hi, u32 tm) { (void)env; fill_tm(lo, hi, tm); }
void Z_envZ__gmtime_js(struct Z_env_instance_t* env, u32 lo, u32 hi, u32 tm) { (void)env; fill_tm(lo, hi, tm); }

/* The file-descriptor set is empty: the binding reads documents through its
 * own callbacks, never through the module's file functions. Standard output
 * and error are accepted and dropped. */
enum { WASI_EBADF = 8, ERRNO_ENOENT = 44, ERRNO_ENOSYS = 52, ERRNO_ENOTTY = 59 };

/* The syscall stubs report an error as a negated number in an unsigned result: -44 travels as
   4,294,967,252. The fd_* functions further down return the positive code instead. */
u32 Z_envZ___syscall_openat(struct Z_env_instance_t* env, u32 a, u32 b, u32 c, u32 d) {
  (void)env; (void)a; (void)b; (void)c; (void)d;
  return (u32)-ERRNO_ENOENT;
}
u32 Z_envZ___syscall_fcntl64(struct Z_env_instance_t* env, u32 a, u32 b, u32 c) {
  (void)env; (void)a; (void)b; (void)c;
  return 0;
}
u32 Z_envZ___syscall_ioctl(struct Z_env_instance_t* env, u32 a, u32 b, u32 c) {
  (void)env; (void)a; (void)b; (void)c;
  return (u32)-ERRNO_ENOTTY;
}
u32 Z_envZ___syscall_fstat64(struct Z_env_instance_t* env, u32 a, u32 b) {
  (void)env; (void)a; (void)b;
  return (u32)-WASI_EBADF;
}
u32 Z_envZ___syscall_stat64(struct Z_env_instance_t* env, u32 a, u32 b) {
  (void)env; (void)a; (void)b;
  return (u32)-ERRNO_ENOENT;
}
u32 Z_envZ___syscall_lstat64(struct Z_env_instance_t* env, u32 a, u32 b) {
  (void)env; (void)a; (void)b;
  return (u32)-ERRNO_ENOENT;
}
u32 Z_envZ___syscall_newfstatat(struct Z_env_instance_t* env, u32 a, u32 b, u32 c, u32 d) {
  (void)env; (void)a; (void)b; (void)c; (void)d;
  return (u32)-ERRNO_ENOENT;
}
u32 Z_envZ___syscall_getdents64(struct Z_env_instance_t* env, u32 a, u32 b, u32 c) {
  (void)env; (void)a; (void)b; (void)c;
  return (u32)-ERRNO_ENOSYS;
}
u32 Z_envZ___syscall_unlinkat(struct Z_env_instance_t* env, u32 a, u32 b, u32 c) {
  (void)env; (void)a; (void)b; (void)c;
  return (u32)-ERRNO_ENOSYS;
}
u32 Z_envZ___syscall_rmdir(struct Z_env_instance_t* env, u32 a) {
  (void)env; (void)a;
  return (u32)-ERRNO_ENOSYS;
}
u32 Z_envZ___syscall_ftruncate64(struct Z_env_instance_t* env, u32 a, u32 b, u32 c) {
  (void)env; (void)a; (void)b; (void)c;
  return (u32)-ERRNO_ENOSYS;
}

/* Adds up the lengths without reading the data and reports the total as written, so the module
   sees a complete write. A vector entry is 8 bytes, address then length; two entries with lengths
   5 and 7 report 12. */
u32 Z_wasi_snapshot_preview1Z_fd_write(struct Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs, u32 n,
                                       u32 written) {
  (void)w;
  if (fd != 1 && fd != 2) return WASI_EBADF;
  uint32_t total = 0;
  for (u32 i = 0; i < n; i++) {
    uint32_t io[2];
    if (!in_memory(iovs + i * 8, 8)) return WASI_EBADF;
    memcpy(io, at(iovs + i * 8), 8);
    total += io[1];
  }
  put32(written, total);
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_fd_read(struct Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs, u32 n,
                                      u32 nread) {
  (void)w; (void)fd; (void)iovs; (void)n; (void)nread;
  return WASI_EBADF;
}
u32 Z_wasi_snapshot_preview1Z_fd_close(struct Z_wasi_snapshot_preview1_instance_t* w, u32 fd) {
  (void)w; (void)fd;
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_fd_seek(struct Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 lo, u32 hi,
                                      u32 whence, u32 out) {
  (void)w; (void)fd; (void)lo; (void)hi; (void)whence; (void)out;
  return WASI_EBADF;
}
u32 Z_wasi_snapshot_preview1Z_fd_sync(struct Z_wasi_snapshot_preview1_instance_t* w, u32 fd) {
  (void)w; (void)fd;
  return 0;
}
/* With a count and size of zero, environ_get has nothing to fill in. */
u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(struct Z_wasi_snapshot_preview1_instance_t* w, u32 count,
                                                u32 size) {
  (void)w;
  put32(count, 0);
  put32(size, 0);
  return 0;
}
u32 Z_wasi_snapshot_preview1Z_environ_get(struct Z_wasi_snapshot_preview1_instance_t* w, u32 a, u32 b) {
  (void)w; (void)a; (void)b;
  return 0;
}

/* ------------------------------------------------------ native-side records */

typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

/* Copied byte for byte into module memory by render_with_matrix, so the order and the 4-byte
   fields must match the module's own layout. */
typedef struct {
  float a, b, c, d, e, f;
} FS_MATRIX;

typedef struct {
  float left, top, right, bottom;
} FS_RECTF;

/* What a document or form handle keeps alive inside the module. */
typedef struct owned {
  uint32_t handle;
  uint32_t block;                /* module memory to free with the handle */
  /* Null for memory documents and forms. close_document uses it to find the slot to clear in
     g_readers. */
  const FPDF_FILEACCESS* reader; /* native reader of a custom document */
  struct owned* next;
} owned;

/* Newest entry first; read and changed while g_lock is held. */
static owned* g_owned;

/* Ties a block to its handle so that the block lives as long as the handle does; release is the
   counterpart. */
static void own(uint32_t handle, uint32_t block, const FPDF_FILEACCESS* reader) {
  owned* o = calloc(1, sizeof *o);
  if (!o) return;
  o->handle = handle;
  o->block = block;
  o->reader = reader;
  o->next = g_owned;
  g_owned = o;
}

/* Walks by the address of the link, so the head and later entries are unlinked the same way. An
   unknown handle changes nothing. Call it after the module has closed the handle, because the
   module may use the block until then. */
static void release(uint32_t handle) {
  for (owned** p = &g_owned; *p; p = &(*p)->next) {
    if ((*p)->handle == handle) {
      owned* o = *p;
      *p = o->next;
      if (o->block) Z_pdfiumZ_free(&g_inst, o->block);
      free(o);
      return;
    }
  }
}

/* The module calls this through its table for every block it reads: the
 * parameter is the index of the native reader in the owned list. */
static const FPDF_FILEACCESS* g_readers[256];

/* param is the slot in g_readers that load_custom wrote into the record, and 0 tells the module
   that the read failed. The native reader writes straight into module memory, so the range is
   checked first. It runs inside an export with g_lock held and must not call another export: that
   would overwrite g_trap_target and clear g_trap_armed. */
static u32 get_block_bridge(void* inst, u32 param, u32 position, u32 buf, u32 size) {
  (void)inst;
  if (param >= 256 || !g_readers[param] || !in_memory(buf, size)) return 0;
  const FPDF_FILEACCESS* r = g_readers[param];
  return (u32)r->m_GetBlock(r->m_Param, position, at(buf), size);
}

/* ------------------------------------------------------------------ exports */

static BOOL CALLBACK start_module(PINIT_ONCE once, void* p, void** ctx) {
  (void)once; (void)p; (void)ctx;
  /* The lock is created here because InitOnceExecuteOnce finishes before GUARDED first enters it. */
  InitializeCriticalSection(&g_lock);
  Z_pdfium_init_module();
  Z_pdfium_instantiate(&g_inst, &g_env, &g_wasi);
  g_trap_armed = true;
  if (__builtin_setjmp(g_trap_target) == 0) {
    Z_pdfiumZ___wasm_call_ctors(&g_inst);
    /* Four 32-bit arguments and one 32-bit result: the module's view of m_GetBlock. The registered
       type has to match the one the module expects at its indirect call. */
    wasm_rt_funcref_t bridge = {wasm_rt_register_func_type(4, 1, WASM_RT_I32, WASM_RT_I32, WASM_RT_I32,
                                                           WASM_RT_I32, WASM_RT_I32),
                                (wasm_rt_function_ptr_t)get_block_bridge, &g_inst};
    /* Inside the module a function pointer is a table index, so the new slot's number serves as
       the callback address in load_custom. */
    g_get_block_index = wasm_rt_grow_funcref_table(&g_inst.w2c___indirect_function_table, 1, bridge);
    g_ready = g_get_block_index != (uint32_t)-1;
  }
  g_trap_armed = false;
  /* Returned even after a trap, so the one-time start counts as done and is not repeated on a
     half-built instance; g_ready carries the real outcome. */
  return TRUE;
}

/* Runs one call into the module under the lock; a trap makes it return 0. */
#define GUARDED(ret_type, expr)                                 \
  ret_type result = 0;                                          \
  InitOnceExecuteOnce(&g_once, start_module, NULL, NULL);       \
  if (g_ready) {                                                \
    EnterCriticalSection(&g_lock);                              \
    uint32_t depth = wasm_rt_call_stack_depth;                  \
    g_trap_armed = true;                                        \
    if (__builtin_setjmp(g_trap_target) == 0) {                 \
      result = (ret_type)(expr);                                \
    } else {                                                    \
      wasm_rt_call_stack_depth = depth;                         \
      g_longjmp_target = NULL;                                  \
      result = 0;                                               \
    }                                                           \
    g_trap_armed = false;                                       \
    LeaveCriticalSection(&g_lock);                              \
  }

/* Handles are 32-bit module addresses carried in native pointers: H narrows one and P widens it
   again. Callers can pass such a pointer back but must not dereference it, since the memory's base
   is not added. */
#define H(p) ((uint32_t)(uintptr_t)(p))
#define P(h) ((void*)(uintptr_t)(h))
#define EXPORT __declspec(dllexport)

static uint32_t g_init_count;

/* Tests check that a process initialises the library once: with
 * PDFIUM_GLUE_INIT_LOG naming a file, every call appends a line to it. */
static void log_init(void) {
  wchar_t path[1024];
  /* The result is 0 when the variable is unset or empty and at least 1024 when the path does not
     fit; in both cases nothing is logged. */
  DWORD n = GetEnvironmentVariableW(L"PDFIUM_GLUE_INIT_LOG", path, 1024);
  if (n == 0 || n >= 1024) return;
  /* Append access puts a write at the file's current end, so lines from several processes follow
     one another. */
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(f, "init\n", 5, &written, NULL);
  CloseHandle(f);
}

EXPORT void FPDF_InitLibrary(void) {
  /* GUARDED assigns its expression to result, so the comma form gives this void call a value;
     other void exports do the same. log_init runs after the lock is released and also after a
     trap. */
  GUARDED(int, (Z_pdfiumZ_FPDF_InitLibrary(&g_inst), ++g_init_count, 1));
  (void)result;
  log_init();
}

/* Returns a module address that the caller must free through the module, or 0 if the allocation
   fails. Empty input still gets one byte, so 0 keeps meaning failure. */
static uint32_t copy_in(const void* src, size_t n) {
  uint32_t p = Z_pdfiumZ_malloc(&g_inst, (u32)(n ? n : 1));
  if (p && n) memcpy(at(p), src, n);
  return p;
}

static uint32_t load_mem(const void* data, size_t size, const char* password) {
  /* Checked before the size is narrowed to 32 bits for the module; the limit is 2,147,483,647
     bytes. */
  if (size > 0x7fffffffu) return 0;
  /* The terminator is copied too, so "abc" takes 4 bytes; a null password becomes an empty string. */
  uint32_t pw = copy_in(password ? password : "", password ? strlen(password) + 1 : 1);
  uint32_t buf = copy_in(data, size);
  uint32_t doc = 0;
  if (pw && buf) doc = Z_pdfiumZ_FPDF_LoadMemDocument64(&g_inst, buf, (u32)size, pw);
  if (pw) Z_pdfiumZ_free(&g_inst, pw);
  /* PDFium goes on reading from the buffer while the document is open, so ownership passes to the
     handle. The password is needed just for the load and is already freed. */
  if (doc) own(doc, buf, NULL);
  else if (buf) Z_pdfiumZ_free(&g_inst, buf);
  return doc;
}

EXPORT void* FPDF_LoadMemDocument64(const void* data, size_t size, const char* password) {
  GUARDED(uint32_t, load_mem(data, size, password));
  return P(result);
}

/* Takes the lowest free slot of 256 for the native reader, then builds a module-side record that
   leads back to it through get_block_bridge. A full table or a null access gives 0. */
static uint32_t load_custom(const FPDF_FILEACCESS* access, const char* password) {
  int slot = -1;
  for (int i = 0; i < 256; i++)
    if (!g_readers[i]) { slot = i; break; }
  if (slot < 0 || !access) return 0;
  /* Three 4-byte fields: file length, callback index and slot number. The native record cannot be
     copied as it is, because its pointers mean nothing inside the module. */
  uint32_t rec = Z_pdfiumZ_malloc(&g_inst, 12);
  uint32_t pw = copy_in(password ? password : "", password ? strlen(password) + 1 : 1);
  uint32_t doc = 0;
  if (rec && pw) {
    uint32_t fields[3] = {(uint32_t)access->m_FileLen, g_get_block_index, (uint32_t)slot};
    memcpy(at(rec), fields, sizeof fields);
    /* Must be set before the load, which already reads blocks through the bridge. */
    g_readers[slot] = access;
    doc = Z_pdfiumZ_FPDF_LoadCustomDocument(&g_inst, rec, pw);
  }
  if (pw) Z_pdfiumZ_free(&g_inst, pw);
  if (doc) {
    /* The record stays allocated and access stays referenced until the document is closed, so the
       caller has to keep its FPDF_FILEACCESS alive that long. */
    own(doc, rec, access);
  } else {
    g_readers[slot] = NULL;
    if (rec) Z_pdfiumZ_free(&g_inst, rec);
  }
  return doc;
}

EXPORT void* FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, const char* password) {
  GUARDED(uint32_t, load_custom(access, password));
  return P(result);
}

EXPORT unsigned long FPDF_GetLastError(void) {
  GUARDED(uint32_t, Z_pdfiumZ_FPDF_GetLastError(&g_inst));
  return result;
}

/* The order matters: the module closes the document while its reader and block still exist, then
   the slot is cleared, and release comes last because the loop needs the owned entry. */
static uint32_t close_document(uint32_t doc) {
  Z_pdfiumZ_FPDF_CloseDocument(&g_inst, doc);
  for (owned* o = g_owned; o; o = o->next) {
    if (o->handle == doc && o->reader) {
      for (int i = 0; i < 256; i++)
        if (g_readers[i] == o->reader) g_readers[i] = NULL;
    }
  }
  release(doc);
  return 1;
}

EXPORT void FPDF_CloseDocument(void* doc) {
  GUARDED(uint32_t, close_document(H(doc)));
  (void)result;
}

/* The binding passes a form-fill record whose callbacks are all empty; the
 * module gets an empty record of its own with the same version. */
static uint32_t init_form(uint32_t doc, const int* info) {
  uint32_t rec = Z_pdfiumZ_malloc(&g_inst, 1024);
  if (!rec) return 0;
  memset(at(rec), 0, 1024);
  /* The version is the first int of the native record; without a record 2 is used. The zeroed
     remainder leaves the callbacks null. */
  put32(rec, info ? (uint32_t)info[0] : 2u);
  uint32_t form = Z_pdfiumZ_FPDFDOC_InitFormFillEnvironment(&g_inst, doc, rec);
  /* The module keeps using the record while the form is open, so it is freed by exit_form, or
     right here if no form was made. */
  if (form) own(form, rec, NULL);
  else Z_pdfiumZ_free(&g_inst, rec);
  return form;
}

EXPORT void* FPDFDOC_InitFormFillEnvironment(void* doc, void* info) {
  GUARDED(uint32_t, init_form(H(doc), (const int*)info));
  return P(result);
}

/* The record is released after the module has left the form environment that refers to it. */
static uint32_t exit_form(uint32_t form) {
  Z_pdfiumZ_FPDFDOC_ExitFormFillEnvironment(&g_inst, form);
  release(form);
  return 1;
}

EXPORT void FPDFDOC_ExitFormFillEnvironment(void* form) {
  GUARDED(uint32_t, exit_form(H(form)));
  (void)result;
}

EXPORT int FPDF_GetFormType(void* doc) {
  GUARDED(int, (int)Z_pdfiumZ_FPDF_GetFormType(&g_inst, H(doc)));
  return result;
}

/* Module results are unsigned, and the cast restores the sign. A trap also yields 0, which reads
   like a document without pages. */
EXPORT int FPDF_GetPageCount(void* doc) {
  GUARDED(int, (int)Z_pdfiumZ_FPDF_GetPageCount(&g_inst, H(doc)));
  return result;
}

/* A negative index keeps its bits: -1 is passed as 4,294,967,295, which the module reads as -1
   again. */
EXPORT void* FPDF_LoadPage(void* doc, int index) {
  GUARDED(uint32_t, Z_pdfiumZ_FPDF_LoadPage(&g_inst, H(doc), (u32)index));
  return P(result);
}

/* Pages have no block of their own in the owned list, so closing one needs no release. */
EXPORT void FPDF_ClosePage(void* page) {
  GUARDED(int, (Z_pdfiumZ_FPDF_ClosePage(&g_inst, H(page)), 1));
  (void)result;
}

EXPORT float FPDF_GetPageWidthF(void* page) {
  GUARDED(float, Z_pdfiumZ_FPDF_GetPageWidthF(&g_inst, H(page)));
  return result;
}

EXPORT float FPDF_GetPageHeightF(void* page) {
  GUARDED(float, Z_pdfiumZ_FPDF_GetPageHeightF(&g_inst, H(page)));
  return result;
}

/* Bitmaps always live in module memory; an external buffer is not supported. */
EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (first_scan) return NULL;
  /* The literal 0 is the module's first_scan, which makes PDFium allocate the pixels itself. */
  GUARDED(uint32_t, Z_pdfiumZ_FPDFBitmap_CreateEx(&g_inst, (u32)width, (u32)height, (u32)format, 0, (u32)stride));
  return P(result);
}

EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height, unsigned long color) {
  GUARDED(int, (int)Z_pdfiumZ_FPDFBitmap_FillRect(&g_inst, H(bitmap), (u32)left, (u32)top, (u32)width,
                                                   (u32)height, (u32)color));
  return result;
}

EXPORT int FPDFBitmap_GetFormat(void* bitmap) {
  GUARDED(int, (int)Z_pdfiumZ_FPDFBitmap_GetFormat(&g_inst, H(bitmap)));
  return result;
}

EXPORT int FPDFBitmap_GetWidth(void* bitmap) {
  GUARDED(int, (int)Z_pdfiumZ_FPDFBitmap_GetWidth(&g_inst, H(bitmap)));
  return result;
}

EXPORT int FPDFBitmap_GetHeight(void* bitmap) {
  GUARDED(int, (int)Z_pdfiumZ_FPDFBitmap_GetHeight(&g_inst, H(bitmap)));
  return result;
}

/* Bytes from one row to the next in the buffer; it can exceed the width times the pixel size. */
EXPORT int FPDFBitmap_GetStride(void* bitmap) {
  GUARDED(int, (int)Z_pdfiumZ_FPDFBitmap_GetStride(&g_inst, H(bitmap)));
  return result;
}

EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
  GUARDED(uint32_t, Z_pdfiumZ_FPDFBitmap_GetBuffer(&g_inst, H(bitmap)));
  /* Unlike the handles, this pointer is meant to be read, so the memory's base is added. The test
     for 0 comes first because at(0) is not null. */
  return result ? (void*)at(result) : NULL;
}

/* Ends the life of pointers from FPDFBitmap_GetBuffer: the module may reuse that memory for
   something else. */
EXPORT void FPDFBitmap_Destroy(void* bitmap) {
  GUARDED(int, (Z_pdfiumZ_FPDFBitmap_Destroy(&g_inst, H(bitmap)), 1));
  (void)result;
}

/* Being void, it cannot tell the caller about a trap; the bitmap then keeps what was drawn up to
   that point. */
EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int x, int y, int w, int h, int rotate, int flags) {
  GUARDED(int, (Z_pdfiumZ_FPDF_RenderPageBitmap(&g_inst, H(bitmap), H(page), (u32)x, (u32)y, (u32)w, (u32)h,
                                                (u32)rotate, (u32)flags),
                1));
  (void)result;
}

/* Draws form fields over a page, so it belongs after the page content has been rendered and before
   the form handle is closed. */
EXPORT void FPDF_FFLDraw(void* form, void* bitmap, void* page, int x, int y, int w, int h, int rotate, int flags) {
  GUARDED(int, (Z_pdfiumZ_FPDF_FFLDraw(&g_inst, H(form), H(bitmap), H(page), (u32)x, (u32)y, (u32)w, (u32)h,
                                       (u32)rotate, (u32)flags),
                1));
  (void)result;
}

/* One block holds both inputs, the 24-byte matrix at offset 0 and the 16-byte rectangle at offset
   24, 40 bytes in all. It is freed right after the call. */
static int render_with_matrix(uint32_t bitmap, uint32_t page, const FS_MATRIX* m, const FS_RECTF* clip, int flags) {
  uint32_t block = Z_pdfiumZ_malloc(&g_inst, sizeof(FS_MATRIX) + sizeof(FS_RECTF));
  if (!block) return 0;
  uint32_t mp = 0, cp = 0;
  /* A null input leaves its module address at 0, so the module sees a null pointer too. */
  if (m) { memcpy(at(block), m, sizeof *m); mp = block; }
  if (clip) { memcpy(at(block + sizeof(FS_MATRIX)), clip, sizeof *clip); cp = block + sizeof(FS_MATRIX); }
  Z_pdfiumZ_FPDF_RenderPageBitmapWithMatrix(&g_inst, bitmap, page, mp, cp, (u32)flags);
  Z_pdfiumZ_free(&g_inst, block);
  return 1;
}

EXPORT void FPDF_RenderPageBitmapWithMatrix(void* bitmap, void* page, const FS_MATRIX* matrix,
                                            const FS_RECTF* clipping, int flags) {
  GUARDED(int, render_with_matrix(H(bitmap), H(page), matrix, clipping, flags));
  (void)result;
}
