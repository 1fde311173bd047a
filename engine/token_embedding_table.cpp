/*
 * Serves single rows of a model's token embeddings as floats without keeping the tensor in memory.
 * load reads the GGUF metadata and records the type, the dimensions and the position of the rows;
 * lookup then opens the file, reads one row and converts it. The file must therefore stay in place
 * and unchanged while the table is in use.
 */
#include "token_embedding_table.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gguf_metadata.h"
#include "log.h"

namespace {
// F32 passes without a converter because lookup copies such rows as they are.
bool has_to_float(ggml_type t) {
    return t == GGML_TYPE_F32 || ggml_get_type_traits(t)->to_float != nullptr;
}

// mingw's narrow stream constructors read the ANSI code page; go through a
// UTF-8 path object instead.
std::filesystem::path utf8_path(const std::string & s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
}  // namespace

// These are the values lookup takes as not loaded.
void VoxCPM2TokenEmbeddingTable::reset() {
    path.clear();
    data_offset = 0;
    row_bytes = 0;
    n_embd = 0;
    n_vocab = 0;
    type = GGML_TYPE_COUNT;
}

bool VoxCPM2TokenEmbeddingTable::load(const std::string & file) {
    // Comes first so that a failed reload cannot leave the previous file's table in use.
    reset();
    GgufMetadata file_meta;
    if (!file_meta.open(file)) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: failed to open GGUF: %s\n", file.c_str());
        return false;
    }
    const int64_t index = gguf_find_tensor(file_meta.gguf.get(), "token_embd.weight");
    if (index < 0) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: token_embd.weight not found in %s\n", file.c_str());
        return false;
    }
    const ggml_tensor * t = ggml_get_tensor(file_meta.tensors.get(), "token_embd.weight");
    // With a single dimension there are no separate rows to look up.
    if (!t || ggml_n_dims(t) <= 1) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: invalid token_embd.weight metadata\n");
        return false;
    }
    path = file;
    type = t->type;
    n_embd = int32_t(t->ne[0]);
    n_vocab = int32_t(t->ne[1]);
    row_bytes = ggml_row_size(type, n_embd);
    // The tensor's offset counts from the start of the data section, so that section's own offset
    // in the file is added.
    data_offset = uint64_t(gguf_get_data_offset(file_meta.gguf.get())) + uint64_t(gguf_get_tensor_offset(file_meta.gguf.get(), index));
    if (!has_to_float(type)) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: unsupported token embedding type %s\n", ggml_type_name(type));
        // The fields are already filled at this point and must be cleared again, or lookup would
        // accept the table.
        reset();
        return false;
    }
    LOG_INF("VoxCPM2TokenEmbeddingTable: loaded metadata vocab=%d embd=%d type=%s\n", n_vocab, n_embd,
            ggml_type_name(type));
    return true;
}

bool VoxCPM2TokenEmbeddingTable::lookup(int32_t token_id, std::vector<float> & out) const {
    if (path.empty() || n_embd <= 0 || n_vocab <= 0 || row_bytes == 0) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: table is not loaded\n");
        return false;
    }
    // As unsigned, a negative id becomes very large (-1 turns into 4294967295), so one comparison
    // rejects both ends.
    if (uint32_t(token_id) >= uint32_t(n_vocab)) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: token id %d out of range [0, %d)\n", token_id, n_vocab);
        return false;
    }
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: failed to open %s\n", path.c_str());
        return false;
    }
    // For F32 rows of 64 values, id 10 lies 10 * 256 = 2560 bytes into the data.
    in.seekg(std::streamoff(data_offset + uint64_t(token_id) * row_bytes));
    if (!in) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: seek failed for token %d\n", token_id);
        return false;
    }
    std::vector<uint8_t> raw(row_bytes);
    in.read(reinterpret_cast<char *>(raw.data()), std::streamsize(row_bytes));
    // Seeking past the end of a file can succeed, so a row that is cut off or missing shows up
    // here as a short read.
    if (!in) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: read failed for token %d\n", token_id);
        return false;
    }
    // The caller's vector is first touched here, so the failures above leave it as it was.
    out.resize(size_t(n_embd));
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), row_bytes);
        return true;
    }
    const auto to_float = ggml_get_type_traits(type)->to_float;
    if (!to_float) {
        LOG_ERR("VoxCPM2TokenEmbeddingTable: unsupported token embedding type %s\n", ggml_type_name(type));
        return false;
    }
    to_float(raw.data(), out.data(), n_embd);
    return true;
}
