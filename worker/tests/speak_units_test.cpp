// Unit tests for the speaking half of the worker: the layer placement, the
// generate request's reading, the chunk bounds, seeds and accept rule, and
// run_chunk against a scripted engine.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <system_error>
#include <limits>
#include <map>

#include "chunk_attempts.h"
#include "generate.h"
#include "job_loop.h"
#include "model_load.h"
#include "worker_state.h"

namespace qvn {
namespace {

using nlohmann::json;
constexpr uint64_t kGiB = 1073741824ull, kMiB = 1048576ull;

// ---------------------------------------------------------------- layers

TEST(LayerPlacement, SizesCountOnlyLayersOutputsAndTheNonVaeSound) {
  // The layer count is the highest block index plus one, so blk.12 gives 13 although few of the
  // blocks are present. The layer bytes are 10 + 30 + 5 = 45, which includes the oddly numbered
  // blk.3x. The token embedding's 1000 bytes are left out.
  const std::vector<TensorSize> base = {{"token_embd.weight", 1000}, {"blk.0.attn_q.weight", 10},
                                        {"blk.12.ffn_up.weight", 30}, {"blk.3x.odd", 5},
                                        {"output_norm.weight", 7}, {"output.weight", 100}};
  // The audio_vae tensor is skipped, leaving 40 + 2 = 42. The name locdit.blk.0.w contains "blk."
  // but must not raise the layer bytes, since it belongs to the sound model.
  const std::vector<TensorSize> sound = {{"audio_vae.decoder.w", 500}, {"locdit.blk.0.w", 40}, {"fsq.in", 2}};
  const ModelSizes s = count_model_sizes(base, sound);
  EXPECT_EQ(s.n_layers, 13);
  EXPECT_EQ(s.layer_bytes, 45u);
  EXPECT_EQ(s.fixed_bytes, kGiB + 107);
  EXPECT_EQ(s.sound_bytes, 42u);
  EXPECT_EQ(count_model_sizes({}, {}).n_layers, 0);
}

TEST(LayerPlacement, TableOfFreeMemory) {
  // 40 layers of 92 MiB (+ 8 MiB margin = 100 MiB each), 1 GiB fixed, 1 GiB sound.
  ModelSizes m{40, 40 * 92 * kMiB, kGiB, kGiB};
  // The reserved part is the fixed and the sound gigabyte together. It comes off the free memory
  // before any layer is counted, so with 10 * 100 MiB above it exactly ten layers fit. Ten of 40
  // is the least share accepted: nine and a half layers' worth of room is reported as a fit of 0.
  // The last row has less free memory than the reserved part, where a plain unsigned subtraction
  // would wrap to a huge number.
  const uint64_t reserved = 2 * kGiB, per = 100 * kMiB;
  struct Case {
    const char* name;
    uint64_t free;
    int32_t fit;
    bool enough;
    int32_t n_gpu_layers;
  } cases[] = {
      {"nine layers: too few", reserved + 9 * per + per / 2, 0, false, 1},
      {"ten layers: a quarter", reserved + 10 * per, 10, true, 11},
      {"all layers", reserved + 40 * per, 40, true, -1},
      {"more than all", reserved + 400 * per, 40, true, -1},
      {"not above the fixed part", reserved, 0, false, 1},
      {"below the fixed part", kGiB, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerPlacement p = place_layers(m, c.free);
    EXPECT_EQ(p.per_layer, per);
    EXPECT_EQ(p.needed, reserved + 40 * per);
    EXPECT_EQ(p.fit, c.fit);
    EXPECT_EQ(p.enough, c.enough);
    // The layer number is compared only for accepted placements, so the 1 in the refused rows is
    // not checked. A partial fit asks for one more than the fitted layers (10 gives 11), and a
    // full fit asks for -1.
    if (c.enough) EXPECT_EQ(p.n_gpu_layers, c.n_gpu_layers);
  }
}

// A folder or file the system refuses is never blamed on the card.
TEST(JobFailure, FileSystemErrorsAreOSErrorsWhateverTheDevice) {
  // The same error is described with and without a card in use. A filesystem_error is also a
  // std::runtime_error, so it has to be recognised as its own type before any general handling
  // that takes the device into account.
  for (bool card : {false, true}) {
    const std::filesystem::filesystem_error error("cannot create directories", std::filesystem::path("x"),
                                                  std::make_error_code(std::errc::permission_denied));
    const JobFailure f = describe_job_failure(std::make_exception_ptr(error), card);
    EXPECT_EQ(f.code, "OSError");
    EXPECT_EQ(f.detail, "");
  }
}

// ---------------------------------------------------------------- request

struct RequestCase {
  const char* name;
  json request;
  std::string error_code;  // empty: accepted
  std::string error_message;
};

TEST(GenerateRequest, ErrorsInTheirOrder) {
  const json base = {{"text", "Hello."}, {"out_path", "o.wav"}};
  // Builds a request from the valid base; update replaces members of the same name, so a case
  // lists only what it changes.
  auto with = [&](json extra) {
    json r = base;
    r.update(extra);
    return r;
  };
  // Where a row breaks two rules, the expected message shows which is checked first: blank text
  // wins over an unknown mode, and a missing clip over a missing out_path. The row with a
  // reference_wav and no mode reaches the file check because a clip alone selects cloning. Design
  // mode does not look at the clip, so the same missing file is accepted there.
  const RequestCase cases[] = {
      {"blank text", with({{"text", " \t\r\n"}}), "ValueError", "text is empty"},
      {"text not a string", with({{"text", 5}}), "ValueError", "text is empty"},
      {"blank text before a bad mode", with({{"text", " "}, {"mode", "x"}}), "ValueError", "text is empty"},
      {"clone without clip", with({{"mode", "clone"}}), "ValueError", "clone needs reference_wav"},
      {"clone_exact without text", with({{"mode", "clone_exact"}, {"prompt_wav", "p.wav"}, {"prompt_text", "  "}}),
       "ValueError", "clone_exact needs prompt_wav and prompt_text"},
      {"mode case matters", with({{"mode", "Clone"}}), "ValueError", "unknown mode 'Clone'"},
      {"missing clip before out_path", json{{"text", "a"}, {"reference_wav", "gone.wav"}}, "FileNotFoundError",
       "audio file not found: gone.wav"},
      {"clone_exact checks reference too",
       with({{"mode", "clone_exact"}, {"prompt_wav", "p.wav"}, {"prompt_text", "t"}, {"reference_wav", "gone.wav"}}),
       "FileNotFoundError", "audio file not found: gone.wav"},
      {"design ignores a missing clip", with({{"mode", "design"}, {"reference_wav", "gone.wav"}}), "", ""},
      {"no out_path", json{{"text", "a"}}, "ValueError", "out_path is required"},
      {"only ideographic spaces", with({{"text", "\u3000\u3000"}}), "ValueError", "text is empty"},
  };
  // Stands in for the disk: gone.wav is the one path that does not exist, so no case depends on
  // real files.
  auto is_file = [](const std::string& p) { return p != "gone.wav"; };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A row that expects an error fails on the line after this call if nothing is thrown. A row
      // that expects none fails in the handler, where the thrown code is compared with an empty
      // string.
      read_generate_request(c.request, is_file, [] { return 1u; });
      EXPECT_TRUE(c.error_code.empty());
    } catch (const WorkerError& e) {
      EXPECT_EQ(e.code(), c.error_code);
      EXPECT_EQ(e.what(), c.error_message);
      EXPECT_EQ(e.detail(), "");
    }
  }
}

TEST(GenerateRequest, MembersReadConvertedAndBounded) {
  // Counts the calls of the random seed source, so the test can tell a drawn seed from one taken
  // from the request.
  int draws = 0;
  auto read = [&](json extra) {
    json r = {{"text", "Hello."}, {"out_path", "o.wav"}};
    r.update(extra);
    return read_generate_request(r, [](const std::string&) { return true; }, [&] { ++draws; return 1234u; });
  };
  // An empty extra leaves only text and out_path, so this request shows every default checked
  // below. The mode is Design because no clip is named, and the seed is drawn exactly once.
  const GenerateRequest d = read(json::object());
  EXPECT_EQ(d.mode, VoiceMode::Design);
  EXPECT_EQ(d.cfg_value, 2.0f);
  EXPECT_EQ(d.inference_timesteps, 10);
  EXPECT_EQ(d.retry_max_times, 3);
  EXPECT_EQ(d.retry_ratio_threshold, 6.0);
  EXPECT_EQ(d.seed, 1234u);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(d.max_chunk_chars, 250);
  EXPECT_EQ(d.gap_ms, 120.0);
  EXPECT_EQ(d.max_len, 4096);
  EXPECT_EQ(d.chunks, std::vector<std::string>{"Hello."});

  EXPECT_EQ(read({{"reference_wav", "r.wav"}}).mode, VoiceMode::Clone);
  // Numbers out of range are moved to the nearest bound, not refused: max_len stays within 20 to
  // 4096. A fraction is cut, so 7.9 becomes 7. The 1e12 row is beyond 32 bits and must still end
  // at 4096, which needs the bound applied before the value is narrowed.
  EXPECT_EQ(read({{"inference_timesteps", 0}}).inference_timesteps, 1);
  EXPECT_EQ(read({{"inference_timesteps", 7.9}}).inference_timesteps, 7);
  EXPECT_EQ(read({{"max_chunk_chars", 5}}).max_chunk_chars, 20);
  EXPECT_EQ(read({{"max_len", 10000}}).max_len, 4096);
  EXPECT_EQ(read({{"max_len", 5}}).max_len, 20);
  EXPECT_EQ(read({{"max_len", 1e12}}).max_len, 4096);
  EXPECT_EQ(read({{"retry_max_times", -2}}).retry_max_times, 0);
  // Only a real boolean false turns retries off. The string "false" in the next row is not a
  // boolean, so the asked-for 5 retries stay.
  EXPECT_EQ(read({{"retry_badcase", false}, {"retry_max_times", 5}}).retry_max_times, 0);
  EXPECT_EQ(read({{"retry_badcase", "false"}, {"retry_max_times", 5}}).retry_max_times, 5);
  EXPECT_EQ(read({{"cfg_value", "3"}}).cfg_value, 2.0f);  // not a number: the default
  // Reset so that the count below covers just the requests with a given seed. These are reduced
  // modulo 2^32 after the fraction is cut: -1 becomes 4294967295 and 2^32 + 5 becomes 5. None of
  // them may draw a random seed.
  draws = 0;
  EXPECT_EQ(read({{"seed", -1}}).seed, 4294967295u);
  EXPECT_EQ(read({{"seed", 12.7}}).seed, 12u);
  EXPECT_EQ(read({{"seed", 4294967296.0 + 5}}).seed, 5u);
  EXPECT_EQ(draws, 0);

  // In clone_exact mode the prompt text is trimmed and the control text is dropped.
  const GenerateRequest exact = read({{"mode", "clone_exact"}, {"prompt_wav", "p.wav"}, {"prompt_text", "\t said \n"},
                                      {"control", "soft"}});
  EXPECT_EQ(exact.prompt_text, "said");
  EXPECT_EQ(exact.control, "");
  // In clone mode it is the other way round: the control text is kept, without its parentheses and
  // outer spaces, and both prompt members are emptied even though the request gave them.
  const GenerateRequest clone = read({{"reference_wav", "r.wav"}, {"prompt_wav", "p.wav"}, {"prompt_text", "x"},
                                      {"control", " (whis(per)) "}});
  EXPECT_EQ(clone.control, "whisper");
  EXPECT_EQ(clone.prompt_wav, "");
  EXPECT_EQ(clone.prompt_text, "");
}

// ---------------------------------------------------------------- bounds

TEST(ChunkBounds, TableOfCases) {
  // The ratio limit is the token count times the threshold, 8 * 6.0 = 48, with zero tokens counted
  // as one. In these rows the step limit is ten above that, 58, unless the cap is lower: 50 tokens
  // would allow 310 steps, but max_len holds the cap and so the limit to 20. A threshold of zero
  // still leaves ten steps.
  struct Case {
    const char* name;
    size_t code_points, tokens;
    double per_char;
    int32_t max_len;
    double ratio;
    int32_t cap, step_limit;
    double ratio_limit;
  } cases[] = {
      {"ten code points, eight tokens", 10, 8, 0.5, 4096, 6.0, 62, 58, 48.0},
      {"one code point", 1, 1, 0.5, 4096, 6.0, 34, 16, 6.0},
      {"negative cap becomes 20", 1, 1, -10, 4096, 6.0, 20, 16, 6.0},
      {"max_len caps", 100, 50, 0.5, 20, 6.0, 20, 20, 300.0},
      {"no tokens count as one", 10, 0, 0.5, 4096, 6.0, 62, 16, 6.0},
      {"threshold zero", 10, 8, 0.5, 4096, 0.0, 62, 10, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkBounds b = chunk_bounds(c.code_points, c.tokens, c.per_char, c.max_len, c.ratio);
    EXPECT_EQ(b.cap, c.cap);
    EXPECT_EQ(b.step_limit, c.step_limit);
    EXPECT_EQ(b.ratio_limit, c.ratio_limit);
  }
}

TEST(ChunkBounds, SeedsAndVerdicts) {
  // The seed is the base plus the chunk index plus 1000 for each earlier attempt: 100 + 2 + 1000 =
  // 1102. A sum of zero is replaced by a fixed value, also when it comes from wrapping, as
  // 4294967295 + 1 does.
  EXPECT_EQ(attempt_seed(100, 2, 1), 1102u);
  EXPECT_EQ(attempt_seed(0, 0, 0), 0x5EED5EEDu);
  EXPECT_EQ(attempt_seed(4294967295u, 1, 0), 0x5EED5EEDu);
  EXPECT_EQ(samples_per_step(48000), 7680u);

  // The ratio limit is exclusive: 47 steps pass and 48 do not. At 58 the step limit is reached
  // too, so both warnings are set. An unusable attempt is refused without either warning, since
  // its length says nothing about the text.
  const ChunkBounds b = chunk_bounds(10, 8, 0.5, 4096, 6.0);  // ratio 48, step limit 58
  struct Case {
    int64_t steps;
    bool usable, accepted, exhausted, cap;
  } cases[] = {
      {47, true, true, false, false},  {48, true, false, true, false}, {58, true, false, true, true},
      {0, true, true, false, false},   {0, false, false, false, false}, {10, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const AttemptVerdict v = judge_attempt(c.steps, b, c.usable);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.retry_exhausted, c.exhausted);
    EXPECT_EQ(v.hit_cap, c.cap);
  }
}

// ---------------------------------------------------------------- run_chunk

// An engine that follows a script per attempt (by reseed count).
struct Attempt {
  int steps = 5;                 // patches before an empty one (-1: never empty)
  int stop_from = -1;            // step index from which stop is set
  size_t samples = 7680;         // decoded samples
  bool nan_sound = false;
  bool nan_patch = false;
  std::string step_error;        // with an empty patch
};

// Each reseed moves the script on by one attempt, and the last entry serves all later ones. The
// vectors record what run_chunk passed in, so tests can check the number of attempts, the final
// text and the conditioning features.
class ScriptedEngine : public ChunkEngine {
 public:
  std::vector<Attempt> script;
  std::vector<uint32_t> seeds;
  std::vector<std::string> texts;
  std::vector<LatentFeatures> features_seen;
  std::vector<size_t> encoded;
  int step = 0;
  std::string error;

  // Needs a non-empty script and at least one reseed, or the index would wrap below zero. With one
  // entry and three reseeds it is min(3, 1) - 1 = 0, so that entry repeats.
  const Attempt& now() const { return script[std::min(seeds.size(), script.size()) - 1]; }
  // Gives one token for two bytes, so "Hello there." with 12 bytes counts as 6 tokens and the
  // limits can be worked out by hand. The ids are all zero.
  std::vector<int32_t> tokenize(const std::string& text) override { return std::vector<int32_t>(text.size() / 2); }
  void reseed(uint32_t seed) override { seeds.push_back(seed); }
  bool prefill(const std::string& text, const std::string&, const LatentFeatures& f) override {
    texts.push_back(text);
    features_seen.push_back(f);
    // Steps and errors start afresh with each prefill, so steps_taken reports the latest attempt
    // only.
    step = 0;
    error.clear();
    return true;
  }
  DecodeStepResult decode_step(const DecodeParams&) override {
    DecodeStepResult r;
    const Attempt& a = now();
    // The scripted end is an empty patch, with the error text set if the script has one. The step
    // counter stays where it is, so a further call would end the same way.
    if (a.steps >= 0 && step >= a.steps) {
      error = a.step_error;
      return r;
    }
    r.latent_patch.assign(4, a.nan_patch ? NAN : 0.25f);
    r.stop = a.stop_from >= 0 && step >= a.stop_from;
    ++step;
    return r;
  }
  std::vector<float> decode_audio(int32_t) override {
    // The length comes from the script and not from the steps taken, which lets a test give a
    // short run of steps a very long sound.
    std::vector<float> s(now().samples, 0.5f);
    if (now().nan_sound && !s.empty()) s[s.size() / 2] = NAN;
    return s;
  }
  LatentFeatures encode_reference(const std::vector<float>& samples, int32_t) override {
    encoded.push_back(samples.size());
    return LatentFeatures(3, 1.0f);
  }
  std::string last_error() const override { return error; }
  int steps_taken() const { return step; }
};

struct ChunkFixture : ::testing::Test {
  ScriptedEngine engine;
  ChunkRequest request;
  ChunkRun run;
  std::vector<json> events;
  EventSink sink = [this](const json& e) { events.push_back(e); };
  void SetUp() override {
    request.seed = 100;
    request.n_chunks = 1;
    request.id = "g";
    // The flag is global to the process, so it is cleared before and after each test to keep a
    // cancel from leaking into the next one.
    cancel_requested = false;
  }
  void TearDown() override { cancel_requested = false; }
};

TEST_F(ChunkFixture, EarlyStopsAreIgnoredAndTheLimitBinds) {
  // This attempt never ends by itself and raises the stop flag from its first step.
  engine.script = {{-1, 0, 7680}};
  run_chunk(engine, request, run, 0, "Hello there.", sink);
  EXPECT_EQ(engine.steps_taken(), 4);  // stop flags of steps 0 to 2 ignored
  EXPECT_EQ(run.joined.size(), 7680u);
  EXPECT_EQ(run.total_attempts, 1);
  // Four steps were decoded, yet the total is 1: it is measured from the sound, 7680 samples at
  // 7680 a step.
  EXPECT_EQ(run.total_steps, 1);
  EXPECT_EQ(engine.seeds, std::vector<uint32_t>{100});

  // Without a stop flag or an empty patch, only the step limit can end the loop. A second engine
  // and run keep the first half's seeds and totals out of it.
  ScriptedEngine never;
  never.script = {{-1, -1, 7680}};
  ChunkRun second;
  run_chunk(never, request, second, 0, "Hello there.", sink);
  const ChunkBounds b = chunk_bounds(12, 6, 0.5, 4096, 6.0);
  EXPECT_EQ(never.steps_taken(), b.step_limit);
}

TEST_F(ChunkFixture, StepProgressEveryTenStepsOnTopOfTheJoinedAudio) {
  engine.script = {{25, -1, 7680}};
  request.n_chunks = 2;
  run.joined.assign(48000, 0.0f);  // one second already there
  run_chunk(engine, request, run, 1, "Hello there, friend of mine.", sink);
  // Progress is sent before steps 0, 10 and 20 of the 25. A step is worth 7680 / 48000 = 0.16 s,
  // so on top of the one second already joined the values are 1.0, 2.6 and 4.2. Chunk index 1 is
  // reported as chunk 2, because events count from one.
  std::vector<std::pair<double, int>> seen;
  for (const json& e : events) seen.emplace_back(e["audio_s"].get<double>(), e["attempt"].get<int>());
  EXPECT_EQ(seen, (std::vector<std::pair<double, int>>{{1.0, 1}, {2.6, 1}, {4.2, 1}}));
  EXPECT_EQ(events[0], (json{{"id", "g"}, {"event", "progress"}, {"phase", "generate"}, {"chunk", 2},
                             {"chunks", 2}, {"audio_s", 1.0}, {"attempt", 1}}));
}

TEST_F(ChunkFixture, RetriesReseedAndKeepTheLastWithItsWarnings) {
  // Each attempt decodes to 60 steps' worth: above the ratio limit and the cap.
  request.retry_max_times = 2;
  // Two retries make three attempts, all served by this one entry. The totals include the
  // discarded attempts, 3 * 60 = 180 steps, while the joined audio holds the last attempt alone.
  // With five steps each, an attempt sends one progress event, so the events also list the
  // attempts.
  engine.script = {{5, -1, 60 * 7680}};
  run_chunk(engine, request, run, 3, "Hello.", sink);  // 6 chars, 3 tokens: ratio 18, limit 20
  EXPECT_EQ(engine.seeds, (std::vector<uint32_t>{103, 1103, 2103}));
  EXPECT_EQ(run.total_attempts, 3);
  EXPECT_EQ(run.total_steps, 180);
  EXPECT_EQ(run.warnings, (std::vector<std::string>{"retry_exhausted", "hit_cap"}));
  EXPECT_EQ(run.joined.size(), 60u * 7680);
  std::vector<int> attempts;
  for (const json& e : events) attempts.push_back(e["attempt"].get<int>());
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChunkFixture, AnAttemptWithoutSoundOrWithNonFiniteSoundIsRetriedNeverKept) {
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    // With one retry allowed, a script of one entry fails both times and the error must come out.
    // A script of two entries recovers on the second.
    std::string code, detail;  // empty code: the second attempt is kept
  } cases[] = {
      {"no step at all, then sound", {{0}, {5}}, "", ""},
      {"NaN in the sound, then clean", {{5, -1, 7680, true}, {5}}, "", ""},
      {"NaN in a patch, then clean", {{5, -1, 7680, false, true}, {5}}, "", ""},
      {"never any sound", {{0}}, "RuntimeError", "no audio for chunk 1"},
      {"always NaN", {{5, -1, 7680, true}}, "RuntimeError", "NaN or infinity in the sound of chunk 1"},
      {"a step that fails with a reason", {{2, -1, 7680, false, false, "step broke"}}, "RuntimeError", "step broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine e;
    e.script = c.script;
    ChunkRun r;
    request.retry_max_times = 1;
    try {
      run_chunk(e, request, r, 0, "Hello there.", sink);
      EXPECT_TRUE(c.code.empty());
      EXPECT_EQ(e.seeds.size(), 2u);
      // The exact samples show that nothing of the failed first attempt was joined.
      EXPECT_EQ(r.joined, std::vector<float>(7680, 0.5f));
      EXPECT_TRUE(r.warnings.empty());
    } catch (const WorkerError& err) {
      EXPECT_EQ(err.code(), c.code);
      // The message is the same for every failure; the particular reason is carried in the detail.
      EXPECT_EQ(err.what(), std::string("the voice model failed (see the worker log)"));
      EXPECT_EQ(err.detail(), c.detail);
    }
  }
}

TEST_F(ChunkFixture, NonFiniteNumbersOnTheCardFailAtOnce) {
  struct Case {
    Attempt attempt;
  } cases[] = {{{5, -1, 7680, false, true}}, {{5, -1, 7680, true}}};
  for (const Case& c : cases) {
    ScriptedEngine e;
    e.script = {c.attempt};
    // With this set, the NaN inputs that are retried in the test above must throw at once. The
    // single seed shows that no second attempt was made.
    request.check_card_numbers = true;
    ChunkRun r;
    try {
      run_chunk(e, request, r, 0, "Hello there.", sink);
      ADD_FAILURE() << "no error";
    } catch (const WorkerError& err) {
      EXPECT_EQ(err.code(), "gpu_numbers");
      EXPECT_EQ(err.what(), std::string("the graphics card gave wrong numbers"));
      EXPECT_EQ(e.seeds.size(), 1u);
    }
  }
}

TEST_F(ChunkFixture, DesignModeConditionsLaterChunksOnTheFirst) {
  request.mode = VoiceMode::Design;
  request.n_chunks = 3;
  request.gap = 10;
  request.control = "soft";
  // A sound of 100 samples makes the sums easy to tell apart: the encoder sees just the first
  // chunk's 100, and the joined audio is 3 * 100 plus two gaps of 10, since no gap precedes the
  // first or follows the last chunk.
  engine.script = {{5, -1, 100}};
  for (size_t i = 0; i < 3; ++i) run_chunk(engine, request, run, i, "Hi.", sink);
  EXPECT_EQ(engine.encoded, std::vector<size_t>{100});
  ASSERT_EQ(engine.features_seen.size(), 3u);
  EXPECT_TRUE(engine.features_seen[0].empty());
  EXPECT_EQ(engine.features_seen[1], LatentFeatures(3, 1.0f));
  EXPECT_EQ(engine.features_seen[2], LatentFeatures(3, 1.0f));
  EXPECT_EQ(engine.texts[0], "(soft)Hi.");
  EXPECT_EQ(run.joined.size(), 3u * 100 + 2 * 10);

  ScriptedEngine single;
  single.script = {{5}};
  // With a single chunk no later one could use the features, so the encoder must not be called.
  request.n_chunks = 1;
  ChunkRun one;
  run_chunk(single, request, one, 0, "Hi.", sink);
  EXPECT_TRUE(single.encoded.empty());
}

TEST_F(ChunkFixture, ACancelStopsAtTheNextCheck) {
  engine.script = {{5}};
  cancel_requested = true;
  try {
    run_chunk(engine, request, run, 0, "Hi.", sink);
    ADD_FAILURE() << "no cancel";
  } catch (const WorkerError& e) {
    EXPECT_EQ(e.code(), "cancelled");
  }
  // The flag was set before the call, so the check has to come before the first reseed, and no
  // audio may be joined.
  EXPECT_TRUE(engine.seeds.empty());
  EXPECT_TRUE(run.joined.empty());
}

}  // namespace
}  // namespace qvn
