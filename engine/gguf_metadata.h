// A GGUF file's header and tensor descriptions, read without tensor data.
#pragma once

#include <string>

#include "ggml-cpp.h"
#include "gguf.h"

struct GgufMetadata {
    gguf_context_ptr gguf;
    ggml_context_ptr tensors;

    // False when the file does not parse as GGUF or yields no descriptions.
    bool open(const std::string & path) {
        ggml_context * meta = nullptr;
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &meta;
        gguf.reset(gguf_init_from_file(path.c_str(), params));
        tensors.reset(meta);
        return gguf && tensors;
    }
};
