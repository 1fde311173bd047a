// Rows of base.bin's token_embd.weight, read one at a time from the file so
// the matrix never sits in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

class VoxCPM2TokenEmbeddingTable {
public:
    bool load(const std::string & path);
    bool lookup(int32_t token_id, std::vector<float> & out) const;
    void reset();

    std::string path;
    uint64_t data_offset = 0;
    uint64_t row_bytes = 0;
    int32_t n_embd = 0;
    int32_t n_vocab = 0;
    ggml_type type = GGML_TYPE_COUNT;
};
