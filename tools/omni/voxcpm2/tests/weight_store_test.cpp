/*
 * Checks the weight store that the component loaders read GGUF files through. The tests load
 * generated files with a list of name prefixes, then look at which tensors were kept, whether
 * their bytes equal the file's, and what the typed metadata getters do with good, absent and
 * wrongly typed keys. The failure test reuses a store that was already loaded, to show that a
 * failed load leaves nothing of the earlier one behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"
#include "voxcpm2_fsq.h"
#include "voxcpm2_weight_store.h"

namespace {

// The bytes the store read must be the file's own, as ggml's loader reads them.
TEST(WeightStore, KeepsPrefixedTensorsWithTheFilesBytes) {
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(model_path("sound.bin"), test_backend(), {"locdit.", "fsq."}));
    for (const auto & [name, t] : store.tensors) {
        // rfind with start 0 can match only at the beginning, so this is a starts-with test.
        EXPECT_TRUE(name.rfind("locdit.", 0) == 0 || name.rfind("fsq.", 0) == 0) << name;
    }
    EXPECT_NE(store.get_tensor("locdit.blk.1.ffn_down.weight"), nullptr);
    EXPECT_NE(store.get_tensor("fsq.out_proj.bias"), nullptr);
    EXPECT_EQ(store.get_tensor("locenc.in_proj.weight"), nullptr);
    // Names must match exactly: the store does not add ".weight" by itself.
    // AudioVAEModel::find_tensor does that on top of it.
    EXPECT_EQ(store.get_tensor("locdit.blk.1.ffn_down"), nullptr);

    ggml_context * data_ctx = nullptr;
    // With no_alloc false, gguf_init_from_file also creates a ggml context holding the tensor data
    // and hands it out through data_ctx. The caller owns that context, hence data_owner.
    gguf_init_params params{false, &data_ctx};
    gguf_context_ptr ref(gguf_init_from_file(model_path("sound.bin").c_str(), params));
    ggml_context_ptr data_owner(data_ctx);
    ASSERT_TRUE(ref);
    for (const char * name : {"locdit.blk.0.attn_q.weight", "locdit.out_proj.bias", "fsq.in_proj.weight"}) {
        ggml_tensor * mine = store.get_tensor(name);
        ggml_tensor * theirs = ggml_get_tensor(data_ctx, name);
        ASSERT_NE(mine, nullptr);
        ASSERT_NE(theirs, nullptr);
        // Equal sizes come first, because memcmp reads that many bytes from both sides.
        ASSERT_EQ(ggml_nbytes(mine), ggml_nbytes(theirs));
        EXPECT_EQ(std::memcmp(mine->data, theirs->data, ggml_nbytes(mine)), 0) << name;
    }
}

// Each output is set to a marker value before the call, so the test can tell a written result from
// an untouched one. Scalar getters do not convert between types, and on failure they leave the
// output as it was. The keys read here do not start with the requested tensor prefix, so the
// prefix list does not filter metadata.
TEST(WeightStore, TypedGetters) {
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(model_path("sound.bin"), test_backend(), {"audio_vae."}));
    uint32_t u = 77;
    EXPECT_TRUE(store.get_u32("voxcpm.patch_size", u));
    EXPECT_EQ(u, 4u);
    u = 77;
    EXPECT_FALSE(store.get_u32("voxcpm.cfm.cfg_rate", u));  // stored as f32
    EXPECT_FALSE(store.get_u32("voxcpm.no_such_key", u));
    EXPECT_EQ(u, 77u);
    float f = -1.0f;
    EXPECT_TRUE(store.get_f32("voxcpm.cfm.cfg_rate", f));
    EXPECT_FLOAT_EQ(f, 2.0f);
    f = -1.0f;
    EXPECT_FALSE(store.get_f32("voxcpm.patch_size", f));
    EXPECT_EQ(f, -1.0f);
    // Starts as true because the stored value is false; otherwise a getter that wrote nothing
    // would pass.
    bool b = true;
    EXPECT_TRUE(store.get_bool("voxcpm.residual_lm.no_rope", b));
    EXPECT_FALSE(b);
    std::string s = "keep";
    EXPECT_TRUE(store.get_string("voxcpm.audiovae.cond_type", s));
    EXPECT_EQ(s, "scale_bias");
    s = "keep";
    EXPECT_FALSE(store.get_string("voxcpm.patch_size", s));
    EXPECT_EQ(s, "keep");

    // A successful read replaces the old contents, so the 9 must not survive in front of 3 and 2.
    std::vector<int32_t> ints{9};
    EXPECT_TRUE(store.get_i32_array("voxcpm.audiovae.decoder_rates", ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{3, 2}));
    std::vector<float> floats{9.0f};
    EXPECT_TRUE(store.get_f32_array("voxcpm.rope.long_factor", floats));
    EXPECT_EQ(floats.size(), 6u);
    // Element type mismatches empty the output.
    ints = {9};
    EXPECT_FALSE(store.get_i32_array("voxcpm.rope.long_factor", ints));
    EXPECT_TRUE(ints.empty());
    floats = {9.0f};
    EXPECT_FALSE(store.get_f32_array("voxcpm.audiovae.decoder_rates", floats));
    EXPECT_TRUE(floats.empty());
    // A scalar under an array getter leaves the output alone.
    ints = {9};
    EXPECT_FALSE(store.get_i32_array("voxcpm.patch_size", ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{9}));
}

// ggml aborts when asked for a string array's data: the getter must not ask.
TEST(WeightStore, StringArrayIsRefusedWithoutAborting) {
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(model_path("vae_string_rates.bin"), test_backend(), {"audio_vae."}));
    std::vector<int32_t> ints{1, 2};
    EXPECT_FALSE(store.get_i32_array("voxcpm.audiovae.encoder_rates", ints));
    EXPECT_TRUE(ints.empty());
    std::vector<float> floats{1.0f};
    EXPECT_FALSE(store.get_f32_array("voxcpm.audiovae.encoder_rates", floats));
    EXPECT_TRUE(floats.empty());
}

// One way for load to fail. The message is matched as a substring, so the path or the rest of a
// tensor name that follows it is not compared.
struct StoreFailure {
    const char * file;
    bool null_backend;
    const char * prefix;
    const char * message;
};

TEST(WeightStore, FailuresLogOneLineAndLeaveTheStoreEmpty) {
    const StoreFailure cases[] = {
        {"sound.bin", true, "locdit.", "VoxCPM2GGUFWeightStore: backend is null"},
        {"not_gguf.bin", false, "locdit.", "VoxCPM2GGUFWeightStore: failed to open GGUF: "},
        {"missing.bin", false, "locdit.", "VoxCPM2GGUFWeightStore: failed to open GGUF: "},
        {"sound.bin", false, "nothing.", "VoxCPM2GGUFWeightStore: no tensors matched requested prefixes in GGUF: "},
        {"unrelated_only.bin", false, "locdit.",
         "VoxCPM2GGUFWeightStore: no tensors matched requested prefixes in GGUF: "},
        {"no_tensors.bin", false, "locdit.", "VoxCPM2GGUFWeightStore: no tensors in GGUF: "},
        {"truncated.bin", false, "audio_vae.", "VoxCPM2GGUFWeightStore: read failed for tensor audio_vae."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.prefix);
        VoxCPM2GGUFWeightStore store;
        // A loaded store first, so a failure must empty it.
        ASSERT_TRUE(store.load(model_path("sound.bin"), test_backend(), {"locdit."}));
        // Starts after the successful load, so only lines of the failing one are captured.
        LogCapture log;
        EXPECT_FALSE(store.load(model_path(c.file), c.null_backend ? nullptr : test_backend(), {c.prefix}));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        // The tensor, the tensor map, the backend and the metadata of the first load must all be
        // gone. patch_size is present in sound.bin, so a getter that still found it would be
        // reading stale metadata.
        EXPECT_EQ(store.get_tensor("locdit.in_proj.weight"), nullptr);
        EXPECT_TRUE(store.tensors.empty());
        EXPECT_EQ(store.backend, nullptr);
        uint32_t u = 5;
        EXPECT_FALSE(store.get_u32("voxcpm.patch_size", u));
        EXPECT_EQ(u, 5u);
    }
}

}  // namespace

namespace {

// Paths are UTF-8: a folder name outside the ANSI code page must still open.
TEST(WeightStore, NonAsciiFolder) {
    // The folder name is spelled as escaped UTF-8 bytes, so it does not depend on the character
    // set the compiler assumes for the source.
    const std::string path = model_path("mod\xc3\xa8le-\xe5\xa3\xb0/sound.bin");
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(path, test_backend(), {"locenc."}));
    EXPECT_NE(store.get_tensor("locenc.cls_token.weight"), nullptr);
    // FSQModule takes the path itself, so its way of opening the file is covered too.
    FSQModule fsq;
    EXPECT_TRUE(fsq.load(path, test_backend()));
}

}  // namespace
