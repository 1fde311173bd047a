/*
 * Loads the tensors of a GGUF file whose names match given prefixes into one backend buffer and
 * gives typed access to the file's metadata. A load parses the file without tensor data,
 * duplicates the matching descriptors into a second context, allocates that context as a whole,
 * and only then reads the bytes by absolute file offset. Lookups use the name map and the parsed
 * GGUF context, so they find something only between a successful load and the next reset. The
 * reading step is a free function driven by a plain list, so it does not depend on the store.
 */
#include "voxcpm2_weight_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "log.h"

#ifdef _WIN32
#include <windows.h>
#endif

FILE * voxcpm2_fopen_read(const std::string & path) {
#ifdef _WIN32
    // Narrow fopen reads the ANSI code page: a UTF-8 path must go wide.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    // A length of -1 makes the count include the terminating null, so even an empty path gives 1;
    // zero means the conversion failed, as it does for malformed UTF-8.
    if (n <= 0) {
        return nullptr;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    return _wfopen(wide.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

namespace {
// unique_ptr skips its deleter for a null pointer, so fclose is not called when the open failed.
struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// Uses the 64-bit seek calls because fseek takes a long, which on Windows cannot hold offsets of 2
// GiB or more.
bool seek_to(FILE * f, size_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}
}  // namespace

// Tensors must already be allocated, and buffer serves only to tell whether it is host memory. The
// first failure ends the loop with earlier tensors already filled, so a caller must treat the
// whole buffer as unusable after false.
bool voxcpm2_read_tensor_data(const char * who, const std::string & path, ggml_backend_buffer_t buffer,
                              const std::vector<VoxCPM2TensorLoad> & list) {
    unique_file file(voxcpm2_fopen_read(path));
    if (!file) {
        LOG_ERR("%s: failed to open GGUF for reading: %s\n", who, path.c_str());
        return false;
    }
    const bool host = ggml_backend_buft_is_host(ggml_backend_buffer_get_type(buffer));
    std::vector<uint8_t> staging;
    for (const auto & entry : list) {
        if (!seek_to(file.get(), entry.offset)) {
            LOG_ERR("%s: seek failed for tensor %s\n", who, ggml_get_name(entry.tensor));
            return false;
        }
        const size_t nbytes = ggml_nbytes(entry.tensor);
        void * dst = nullptr;
        // Host memory takes the file bytes directly; other backends need them staged in ordinary
        // memory and then uploaded.
        if (host) {
            dst = entry.tensor->data;
        } else {
            // Staging only grows, so it ends at the largest tensor's size: tensors of 10, 4 and 20
            // bytes resize it twice.
            if (staging.size() < nbytes) {
                staging.resize(nbytes);
            }
            dst = staging.data();
        }
        if (nbytes > 0 && std::fread(dst, 1, nbytes, file.get()) != nbytes) {
            LOG_ERR("%s: read failed for tensor %s\n", who, ggml_get_name(entry.tensor));
            return false;
        }
        if (!host) {
            ggml_backend_tensor_set(entry.tensor, staging.data(), 0, nbytes);
        }
    }
    return true;
}

VoxCPM2GGUFWeightStore::~VoxCPM2GGUFWeightStore() { reset(); }

// The map's pointers lead into weight_ctx, so they must be dropped along with it. The backend is
// only forgotten here, not freed.
void VoxCPM2GGUFWeightStore::reset() {
    weight_buffer.reset();
    weight_ctx.reset();
    meta_ctx.reset();
    gguf.reset();
    tensors.clear();
    backend = nullptr;
}

// Each failure leaves the store empty, so callers never see a partly loaded one.
bool VoxCPM2GGUFWeightStore::load(const std::string & path, ggml_backend_t backend_in,
                                  const std::vector<std::string> & prefixes) {
    reset();
    if (!backend_in) {
        LOG_ERR("VoxCPM2GGUFWeightStore: backend is null\n");
        return false;
    }
    backend = backend_in;

    ggml_context * meta = nullptr;
    gguf_init_params params{/*no_alloc =*/true, /*ctx =*/&meta};
    gguf.reset(gguf_init_from_file(path.c_str(), params));
    // Ownership is taken before the result is checked, so the early returns below also release the
    // context.
    meta_ctx.reset(meta);
    if (!gguf) {
        LOG_ERR("VoxCPM2GGUFWeightStore: failed to open GGUF: %s\n", path.c_str());
        reset();
        return false;
    }
    if (!meta_ctx) {
        LOG_ERR("VoxCPM2GGUFWeightStore: GGUF metadata context is null: %s\n", path.c_str());
        reset();
        return false;
    }
    const int64_t n_tensors = gguf_get_n_tensors(gguf.get());
    if (n_tensors <= 0) {
        LOG_ERR("VoxCPM2GGUFWeightStore: no tensors in GGUF: %s\n", path.c_str());
        reset();
        return false;
    }

    // The context holds descriptors only, no data. Each file tensor is duplicated at most once, so
    // room for all of them plus one is enough even when every name matches.
    ggml_init_params wparams{static_cast<size_t>(n_tensors + 1) * ggml_tensor_overhead(), nullptr, true};
    weight_ctx.reset(ggml_init(wparams));
    if (!weight_ctx) {
        LOG_ERR("VoxCPM2GGUFWeightStore: failed to initialize weight context\n");
        reset();
        return false;
    }

    std::vector<VoxCPM2TensorLoad> load_list;
    const size_t data_offset = gguf_get_data_offset(gguf.get());
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char * name = gguf_get_tensor_name(gguf.get(), i);
        if (!name) {
            continue;
        }
        for (const auto & prefix : prefixes) {
            // Compares only the prefix's length, so an empty prefix matches every name. An empty
            // prefix list matches nothing and fails below.
            if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
                continue;
            }
            ggml_tensor * meta_tensor = ggml_get_tensor(meta_ctx.get(), name);
            if (!meta_tensor) {
                LOG_ERR("VoxCPM2GGUFWeightStore: missing tensor metadata for %s\n", name);
                reset();
                return false;
            }
            ggml_tensor * t = ggml_dup_tensor(weight_ctx.get(), meta_tensor);
            // ggml_dup_tensor copies type and shape but not the name.
            ggml_set_name(t, name);
            tensors[name] = t;
            // GGUF stores tensor offsets relative to the data section: a section at 4096 and a
            // tensor at 256 give file offset 4352.
            load_list.push_back({t, data_offset + gguf_get_tensor_offset(gguf.get(), i)});
            // A name matching two prefixes must be added only once.
            break;
        }
    }
    if (load_list.empty()) {
        LOG_ERR("VoxCPM2GGUFWeightStore: no tensors matched requested prefixes in GGUF: %s\n", path.c_str());
        reset();
        return false;
    }

    // Has to come after the loop, since it places every tensor then in weight_ctx, and before the
    // read, which needs their addresses.
    weight_buffer.reset(
        ggml_backend_alloc_ctx_tensors_from_buft(weight_ctx.get(), ggml_backend_get_default_buffer_type(backend)));
    if (!weight_buffer) {
        LOG_ERR("VoxCPM2GGUFWeightStore: failed to allocate weight buffer\n");
        reset();
        return false;
    }
    ggml_backend_buffer_set_usage(weight_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    if (!voxcpm2_read_tensor_data("VoxCPM2GGUFWeightStore", path, weight_buffer.get(), load_list)) {
        reset();
        return false;
    }
    return true;
}

// The returned tensor belongs to the store and dies with the next load or reset.
ggml_tensor * VoxCPM2GGUFWeightStore::get_tensor(const std::string & name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

int64_t VoxCPM2GGUFWeightStore::find_key(const char * key) const {
    if (!gguf || !key) {
        return -1;
    }
    return gguf_find_key(gguf.get(), key);
}

bool VoxCPM2GGUFWeightStore::get_u32(const char * key, uint32_t & out) const {
    const int64_t id = find_key(key);
    // The type is checked before the value is read because ggml's typed getters abort on a
    // mismatch.
    if (id < 0 || gguf_get_kv_type(gguf.get(), id) != GGUF_TYPE_UINT32) {
        return false;
    }
    out = gguf_get_val_u32(gguf.get(), id);
    return true;
}

bool VoxCPM2GGUFWeightStore::get_f32(const char * key, float & out) const {
    const int64_t id = find_key(key);
    if (id < 0 || gguf_get_kv_type(gguf.get(), id) != GGUF_TYPE_FLOAT32) {
        return false;
    }
    out = gguf_get_val_f32(gguf.get(), id);
    return true;
}

bool VoxCPM2GGUFWeightStore::get_bool(const char * key, bool & out) const {
    const int64_t id = find_key(key);
    if (id < 0 || gguf_get_kv_type(gguf.get(), id) != GGUF_TYPE_BOOL) {
        return false;
    }
    out = gguf_get_val_bool(gguf.get(), id);
    return true;
}

bool VoxCPM2GGUFWeightStore::get_string(const char * key, std::string & out) const {
    const int64_t id = find_key(key);
    if (id < 0 || gguf_get_kv_type(gguf.get(), id) != GGUF_TYPE_STRING) {
        return false;
    }
    const char * s = gguf_get_val_str(gguf.get(), id);
    out = s ? s : "";
    return true;
}

// Copies a GGUF array of 32-bit elements whose type is one of `accepted`.
// The element type is checked before the data pointer is asked for: ggml
// aborts when asked for the data of a string array.
template <typename T>
static bool copy_array(const gguf_context * gguf, int64_t id, std::initializer_list<gguf_type> accepted,
                       std::vector<T> & out) {
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) {
        return false;
    }
    const gguf_type type = gguf_get_arr_type(gguf, id);
    if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
        out.clear();
        return false;
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    // An empty array is a success: out becomes empty and no data pointer is requested.
    const void * data = n > 0 ? gguf_get_arr_data(gguf, id) : nullptr;
    if (n > 0 && !data) {
        return false;
    }
    out.resize(n);
    if (n > 0) {
        std::memcpy(out.data(), data, n * sizeof(T));
    }
    return true;
}

bool VoxCPM2GGUFWeightStore::get_i32_array(const char * key, std::vector<int32_t> & out) const {
    // With nothing loaded, find_key gives -1 and copy_array returns before using the null context.
    // A UINT32 element of 4294967295 comes out as -1.
    return copy_array(gguf.get(), find_key(key), {GGUF_TYPE_INT32, GGUF_TYPE_UINT32}, out);
}

bool VoxCPM2GGUFWeightStore::get_f32_array(const char * key, std::vector<float> & out) const {
    return copy_array(gguf.get(), find_key(key), {GGUF_TYPE_FLOAT32}, out);
}
