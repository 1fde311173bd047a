/*
 * Checks VoxCPM2TokenEmbeddingTable against a second, independent reader. read_stored takes the
 * whole tensor into memory through ggml and StoredTable decodes a row by hand, while the table
 * fetches the same row from disk; the floats must be exactly equal. The refusal and short-file
 * cases write small GGUF files of their own into the scratch folder.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "ggml.h"
#include "gguf.h"
#include "test_support.h"
#include "token_embedding_table.h"

namespace {
// The rows of token_embd.weight decoded by this test itself from the file's
// bytes, so the table is checked against the format, not against its own code.
struct StoredTable {
    // Stays at this value when the file or the tensor is missing, so the type check in the test
    // stops before any row is decoded.
    ggml_type type = GGML_TYPE_COUNT;
    int n_embd = 0, n_vocab = 0;
    std::vector<uint8_t> bytes;

    // The caller keeps r within 0 to n_vocab - 1; a type with no branch here gives a row of zeros.
    std::vector<float> row(int r) const {
        std::vector<float> out(n_embd);
        if (type == GGML_TYPE_F32) {
            std::memcpy(out.data(), bytes.data() + size_t(r) * n_embd * 4, size_t(n_embd) * 4);
        } else if (type == GGML_TYPE_F16) {
            const auto * h = reinterpret_cast<const ggml_fp16_t *>(bytes.data()) + size_t(r) * n_embd;
            for (int i = 0; i < n_embd; ++i) out[i] = ggml_fp16_to_fp32(h[i]);
        } else if (type == GGML_TYPE_Q8_0) {
            // A Q8_0 block packs 32 values into 34 bytes: a half-float scale, then 32 signed
            // bytes. A row of 64 values takes 2 blocks or 68 bytes, so row 3 starts at byte 204.
            const uint8_t * p = bytes.data() + size_t(r) * (n_embd / 32) * 34;
            for (int b = 0; b < n_embd / 32; ++b, p += 34) {
                ggml_fp16_t d;
                std::memcpy(&d, p, 2);
                // The bytes are signed: with a scale of 0.5, a stored 0xFE is -2 and decodes to
                // -1.0.
                for (int i = 0; i < 32; ++i) out[b * 32 + i] = ggml_fp16_to_fp32(d) * float(int8_t(p[2 + i]));
            }
        }
        return out;
    }
};

StoredTable read_stored(const std::string & path) {
    StoredTable t;
    ggml_context * ctx = nullptr;
    gguf_init_params p{};
    // With no_alloc off, gguf also reads the tensor data into ctx, which the copy from w->data
    // below depends on.
    p.no_alloc = false;
    p.ctx = &ctx;
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    if (!g) return t;
    if (ggml_tensor * w = ggml_get_tensor(ctx, "token_embd.weight")) {
        t.type = w->type;
        t.n_embd = int(w->ne[0]);
        t.n_vocab = int(w->ne[1]);
        // Copied out because ggml_free releases the memory behind w->data.
        t.bytes.assign((const uint8_t *) w->data, (const uint8_t *) w->data + ggml_nbytes(w));
    }
    gguf_free(g);
    ggml_free(ctx);
    return t;
}

// A GGUF holding only one tensor named token_embd.weight.
std::string write_single_tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne) {
    // The pool must hold the tensor's data as well as its header, and the last field keeps
    // allocation on so that t->data can be written.
    ggml_init_params ip{16 * 1024 * 1024, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor(ctx, type, int(ne.size()), ne.data());
    ggml_set_name(t, "token_embd.weight");
    // ggml does not clear new tensor memory, so this gives the file defined contents.
    std::memset(t->data, 0, ggml_nbytes(t));
    gguf_context * g = gguf_init_empty();
    gguf_add_tensor(g, t);
    const std::string path = scratch(name);
    // The false asks for the tensor data too, not only the metadata; the short-file case needs
    // real rows to cut off.
    gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return path;
}
}  // namespace

TEST(TokenTable, RowsEqualStoredOrDequantisedValues) {
    struct Case { const char * file; ggml_type type; };
    const Case cases[] = {
        {"base.bin", GGML_TYPE_F32},
        {"base-f16.bin", GGML_TYPE_F16},
        {"base-q8_0.bin", GGML_TYPE_Q8_0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        const StoredTable stored = read_stored(testdata(c.file));
        ASSERT_EQ(stored.type, c.type);
        VoxCPM2TokenEmbeddingTable table;
        ASSERT_TRUE(table.load(testdata(c.file)));
        EXPECT_EQ(table.type, c.type);
        EXPECT_EQ(table.n_embd, stored.n_embd);
        EXPECT_EQ(table.n_vocab, stored.n_vocab);
        EXPECT_EQ(table.row_bytes, ggml_row_size(c.type, stored.n_embd));
        const int n = stored.n_vocab;
        // Takes both ends of the table and some rows between them, since a wrong offset or row
        // size shows up more clearly away from row 0.
        for (int id : {0, 1, 101, 103, 104, n - 1}) {
            std::vector<float> row;
            ASSERT_TRUE(table.lookup(id, row)) << id;
            EXPECT_EQ(row, stored.row(id)) << "row " << id;
        }
        std::vector<float> untouched{1.0f, 2.0f};
        // One id below the range, the first one past it and one far past it; a refused lookup must
        // leave the caller's vector alone.
        for (int id : {-1, n, n + 1000}) {
            EXPECT_FALSE(table.lookup(id, untouched)) << id;
        }
        EXPECT_EQ(untouched, (std::vector<float>{1.0f, 2.0f}));
    }
}

// A failed load has to leave the table in its unloaded state, whichever check refused the file, so
// that a later lookup fails too.
TEST(TokenTable, RefusesFilesItCannotServe) {
    struct Case { const char * what; std::string path; };
    const Case cases[] = {
        {"missing file", testdata("no-such-file.bin")},
        {"one-dimensional tensor", write_single_tensor("one-d.bin", GGML_TYPE_F32, {64})},
        {"integer tensor", write_single_tensor("i32.bin", GGML_TYPE_I32, {64, 8})},
        {"no token table", [] {
             // Written out by hand because write_single_tensor always uses the name the table
             // looks for, and this file must hold a tensor of another name.
             ggml_init_params ip{1024 * 1024, nullptr, false};
             ggml_context * ctx = ggml_init(ip);
             ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
             ggml_set_name(t, "output_norm.weight");
             gguf_context * g = gguf_init_empty();
             gguf_add_tensor(g, t);
             const std::string p = scratch("no-table.bin");
             gguf_write_to_file(g, p.c_str(), false);
             gguf_free(g);
             ggml_free(ctx);
             return p;
         }()},
    };
    for (const auto & c : cases) {
        VoxCPM2TokenEmbeddingTable table;
        EXPECT_FALSE(table.load(c.path)) << c.what;
        EXPECT_TRUE(table.path.empty()) << c.what;
        EXPECT_EQ(table.type, GGML_TYPE_COUNT) << c.what;
        std::vector<float> row;
        EXPECT_FALSE(table.lookup(0, row)) << c.what;
    }
}

// load reads only metadata, so a file that shrinks afterwards is noticed at lookup.
TEST(TokenTable, ShortFileFailsTheLookupNotTheProcess) {
    const std::string path = write_single_tensor("short.bin", GGML_TYPE_F32, {64, 100});
    VoxCPM2TokenEmbeddingTable table;
    ASSERT_TRUE(table.load(path));
    // Keeps rows 0 to 9 and 7 bytes of row 10. At 64 floats a row is 256 bytes, so 2567 data bytes
    // remain: row 9 is whole, row 10 is cut, and row 99 lies wholly past the end.
    std::filesystem::resize_file(path, table.data_offset + 10 * table.row_bytes + 7);
    std::vector<float> row;
    EXPECT_TRUE(table.lookup(9, row));
    EXPECT_FALSE(table.lookup(10, row));
    EXPECT_FALSE(table.lookup(99, row));
}
