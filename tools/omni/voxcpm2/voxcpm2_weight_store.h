// The weights and settings of one speech component of sound.bin.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

// Holds every tensor of sound.bin whose name begins with one of the given
// prefixes, in one backend buffer, plus typed access to the file's metadata.
class VoxCPM2GGUFWeightStore {
public:
    VoxCPM2GGUFWeightStore() = default;
    ~VoxCPM2GGUFWeightStore();
    VoxCPM2GGUFWeightStore(const VoxCPM2GGUFWeightStore &) = delete;
    VoxCPM2GGUFWeightStore & operator=(const VoxCPM2GGUFWeightStore &) = delete;

    // path is UTF-8. Replaces whatever the store held.
    bool load(const std::string & path, ggml_backend_t backend, const std::vector<std::string> & prefixes);
    void reset();

    ggml_tensor * get_tensor(const std::string & name) const;

    // Missing key, wrong type or nothing loaded: false, out untouched.
    bool get_u32(const char * key, uint32_t & out) const;
    bool get_f32(const char * key, float & out) const;
    bool get_bool(const char * key, bool & out) const;
    bool get_string(const char * key, std::string & out) const;
    // INT32 or UINT32 elements (bit patterns kept); another element type empties out.
    bool get_i32_array(const char * key, std::vector<int32_t> & out) const;
    bool get_f32_array(const char * key, std::vector<float> & out) const;

    ggml_backend_t backend = nullptr;
    ggml_context_ptr meta_ctx;
    ggml_context_ptr weight_ctx;
    gguf_context_ptr gguf;
    ggml_backend_buffer_ptr weight_buffer;
    std::unordered_map<std::string, ggml_tensor *> tensors;

private:
    int64_t find_key(const char * key) const;
};

// Reads the bytes of each (tensor, absolute offset) entry from a GGUF file into
// its backend buffer. Shared by every component that reads its own tensors.
// On failure logs "<who>: <what> ..." and returns false.
struct VoxCPM2TensorLoad {
    ggml_tensor * tensor;
    size_t offset;
};
bool voxcpm2_read_tensor_data(const char * who, const std::string & path, ggml_backend_buffer_t buffer,
                              const std::vector<VoxCPM2TensorLoad> & list);

// UTF-8 path to a FILE opened for binary reading (wide API on Windows).
FILE * voxcpm2_fopen_read(const std::string & path);
