// Unit tests for the worker's pure parts: options, processor check, thread
// defaults, protocol lines, failure mapping, card choice and version answers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "card_probe.h"
#include "job_loop.h"
#include "logging.h"
#include "processor_check.h"
#include "protocol.h"
#include "reader.h"
#include "settings.h"
#include "version_answer.h"
#include "worker_main.h"
#include "worker_state.h"

namespace qvn {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- options

struct OptionsCase {
  const char* name;
  // Only the arguments themselves, with no program name in front.
  std::vector<std::string> args;
  std::string models_dir;
  std::string model_name;
  // 0 means that no count was given; resolve_thread_count turns it into a real one later.
  int32_t n_threads;
  bool version;
};

TEST(Options, TableOfCommandLines) {
  // An option takes the next argument as its value whatever it looks like, so --models-dir
  // --version sets the folder to "--version" and leaves the version flag off. An option in last
  // place has no value and changes nothing. Thread text is read as far as its digits go: "7x"
  // gives 7, "abc" gives 0, and 99999999999 stops at INT32_MAX instead of wrapping.
  const OptionsCase cases[] = {
      {"nothing", {}, "", "voice-low", 0, false},
      {"all options", {"--models-dir", "C:\\m", "--model-name", "voice-x", "--threads", "6"}, "C:\\m", "voice-x", 6, false},
      {"models-dir last has no value", {"--models-dir"}, "", "voice-low", 0, false},
      {"threads last has no value", {"--models-dir", "m", "--threads"}, "m", "voice-low", 0, false},
      {"value that looks like an option is taken", {"--models-dir", "--version"}, "--version", "voice-low", 0, false},
      {"model-name value beginning with hyphens", {"--model-name", "--threads"}, "", "--threads", 0, false},
      {"version anywhere", {"--models-dir", "m", "--version"}, "m", "voice-low", 0, true},
      {"version before options", {"--version", "--threads", "2"}, "", "voice-low", 2, true},
      {"equals form is no option", {"--threads=4", "--models-dir=m"}, "", "voice-low", 0, false},
      {"case matters", {"--Models-Dir", "m", "--VERSION"}, "", "voice-low", 0, false},
      {"unknown arguments ignored", {"extra", "--models-dir", "m", "-v"}, "m", "voice-low", 0, false},
      {"last repeat wins", {"--models-dir", "a", "--models-dir", "b", "--threads", "3", "--threads", "5"}, "b", "voice-low", 5, false},
      {"threads zero", {"--threads", "0"}, "", "voice-low", 0, false},
      {"threads negative", {"--threads", "-3"}, "", "voice-low", -3, false},
      {"threads not a number", {"--threads", "abc"}, "", "voice-low", 0, false},
      {"threads leading digits", {"--threads", "7x"}, "", "voice-low", 7, false},
      {"threads leading blanks", {"--threads", "  9"}, "", "voice-low", 9, false},
      {"threads no upper bound", {"--threads", "12"}, "", "voice-low", 12, false},
      {"threads overflow clamps", {"--threads", "99999999999"}, "", "voice-low", INT32_MAX, false},
      {"empty models-dir", {"--models-dir", ""}, "", "voice-low", 0, false},
      {"utf-8 kept", {"--models-dir", "C:\\\xe9\x9f\xb3\xe5\xa3\xb0"}, "C:\\\xe9\x9f\xb3\xe5\xa3\xb0", "voice-low", 0, false},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerOptions o = parse_options(c.args);
    EXPECT_EQ(o.models_dir, c.models_dir);
    EXPECT_EQ(o.model_name, c.model_name);
    EXPECT_EQ(o.n_threads, c.n_threads);
    EXPECT_EQ(o.version, c.version);
  }
}

TEST(StartPaths, ProcessorCheckComesBeforeUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool capable;
    StartPath path;
  };
  // On an incapable processor the only question left is whether --version was given, so even an
  // empty command line is refused instead of getting the usage text. On a capable one the version
  // comes first, then a models folder; without either the path is Usage.
  const Case cases[] = {
      {"no arguments, capable", {}, true, StartPath::Usage},
      {"no arguments, incapable", {}, false, StartPath::RefuseProcessor},
      {"models dir, capable", {"--models-dir", "m"}, true, StartPath::Serve},
      {"models dir, incapable", {"--models-dir", "m"}, false, StartPath::RefuseProcessor},
      {"version, capable", {"--version"}, true, StartPath::AnswerVersion},
      {"version, incapable", {"--version", "--models-dir", "m"}, false, StartPath::RefuseVersion},
      {"version wins over models dir", {"--models-dir", "m", "--version"}, true, StartPath::AnswerVersion},
      {"models dir without value", {"--models-dir"}, true, StartPath::Usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions run together, so the case of --models-dir without a value depends on
    // parse_options leaving the folder empty.
    EXPECT_EQ(choose_start_path(parse_options(c.args), c.capable), c.path);
  }
}

// ---------------------------------------------------------------- threads

TEST(Threads, DefaultCountFromProcessorCount) {
  // Zero stands for an unknown processor count, which std::thread::hardware_concurrency may
  // return, and gives 4. Up to four processors are all used; above that it is half, rounded down,
  // so the count drops from 4 to 2 between four and five processors, and 9 gives 4.
  const std::pair<unsigned, int32_t> cases[] = {
      {0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 2}, {6, 3}, {8, 4}, {9, 4}, {64, 32},
  };
  for (auto [processors, expected] : cases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(default_thread_count(processors), expected);
  }
}

TEST(Threads, ResolvedCountKeepsAGivenCountAndOtherwiseAsksTheLibrary) {
  // A positive count is kept as given, even when it is more than the machine has processors.
  EXPECT_EQ(resolve_thread_count(12), 12);
  EXPECT_EQ(resolve_thread_count(1), 1);
  // The real library on this machine: its formula must be the one the
  // worker documents for its default.
  const int32_t expected = default_thread_count(std::thread::hardware_concurrency());
  // Zero and negative counts all mean "choose for me". INT32_MIN is the extreme case, as it has no
  // positive counterpart in 32 bits.
  for (int32_t requested : {0, -3, INT32_MIN}) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(resolve_thread_count(requested), expected);
  }
}

// ---------------------------------------------------------------- processor check

TEST(ProcessorCheck, TableOfRegisterValues) {
  using namespace cpuid_bits;
  // The least that passes: leaf 7 available, exactly the needed feature bits and the state mask
  // 0x7. The processor bits are not enough by themselves, because the operating system must also
  // save the wide registers when it switches threads, and xcr0 tells whether it does.
  const CpuidRegisters capable{7, kFma | kOsxsave | kAvx | kF16c, kAvx2 | kBmi2, 0x7};
  struct Case {
    const char* name;
    CpuidRegisters regs;
    bool expected;
  };
  // Changes one thing in a copy of the passing set, so each refusal below it has a single cause
  // and capable itself stays as it was for the next case.
  auto with = [&](auto change) {
    CpuidRegisters r = capable;
    change(r);
    return r;
  };
  // Leaf 7 is where AVX2 and BMI2 are reported, so a highest leaf of 6 refuses even with those
  // bits set. In xcr0, bit 1 stands for SSE state and bit 2 for AVX state: 0x5 lacks the first,
  // 0x3 lacks the second, and 0xe7 has both, its further bits being ignored.
  const Case cases[] = {
      {"everything present", capable, true},
      {"higher leaf and more bits", {0x20, 0xffffffff, 0xffffffff, 0xe7}, true},
      {"highest leaf 6", with([](auto& r) { r.max_leaf = 6; }), false},
      {"no FMA", with([](auto& r) { r.leaf1_ecx &= ~kFma; }), false},
      {"no OSXSAVE", with([](auto& r) { r.leaf1_ecx &= ~kOsxsave; }), false},
      {"no AVX", with([](auto& r) { r.leaf1_ecx &= ~kAvx; }), false},
      {"no F16C", with([](auto& r) { r.leaf1_ecx &= ~kF16c; }), false},
      {"no AVX2", with([](auto& r) { r.leaf7_ebx &= ~kAvx2; }), false},
      {"no BMI2", with([](auto& r) { r.leaf7_ebx &= ~kBmi2; }), false},
      {"OS saves no SSE state", with([](auto& r) { r.xcr0 = 0x5; }), false},
      {"OS saves no AVX state", with([](auto& r) { r.xcr0 = 0x3; }), false},
      {"nothing at all", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor_capable(c.regs), c.expected);
  }
}

// ---------------------------------------------------------------- protocol lines

TEST(ProtocolText, TableOfValues) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  // Keys are sorted by their bytes, so B (0x42) comes before a (0x61) and é (0xC3) comes last.
  // Bytes that are not valid UTF-8 become U+FFFD instead of making the dump throw, with one
  // replacement for a whole cut-off sequence. JSON has no NaN or infinity, hence null. Some
  // literals are split in two because a hex escape would otherwise swallow the letter b that
  // follows it.
  const Case cases[] = {
      {"compact, keys in byte order",
       json{{"version", 1}, {"pid", 2}, {"engine", "e"}, {"event", "ready"}, {"models_dir", "m"}},
       R"({"engine":"e","event":"ready","models_dir":"m","pid":2,"version":1})"},
      {"upper case before lower case before non-ASCII",
       json{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"a", 4}},
       "{\"B\":3,\"a\":4,\"b\":2,\"\xc3\xa9\":1}"},
      {"nested objects sorted too", json{{"z", {{"y", 1}, {"x", 2}}}, {"a", json::array({json{{"d", 1}, {"c", 2}}})}},
       R"({"a":[{"c":2,"d":1}],"z":{"x":2,"y":1}})"},
      {"non-ASCII written as UTF-8", json("\xe6\x97\xa5\xe6\x9c\xac"), "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"two-character escapes", json("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
      {"other controls as lower-case \\u", json(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
      {"invalid byte replaced", json("a\xff" "b"), "\"a\xef\xbf\xbd" "b\""},
      {"truncated sequence replaced", json("x\xe6\x97"), "\"x\xef\xbf\xbd\""},
      {"invalid key replaced", json{{"k\xc0", 1}}, "{\"k\xef\xbf\xbd\":1}"},
      {"whole double keeps .0", json(2.0), "2.0"},
      {"shortest double", json(0.1), "0.1"},
      {"NaN as null", json(std::nan("")), "null"},
      {"infinity as null", json(std::numeric_limits<double>::infinity()), "null"},
      {"large unsigned", json(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {"negative integer", json(-5), "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol_text(c.value), c.expected);
  }
}

// ---------------------------------------------------------------- request framing

TEST(RequestFraming, TrailingSpacesAndCarriageReturnsOnly) {
  // Trimming stops at the first character from the end that is neither a space nor a carriage
  // return. A tab therefore stays, and so does the carriage return in front of a line feed. Blanks
  // at the start are kept, and a line of blanks only becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"{}\r", "{}"},
      {"{} \r \r\r  ", "{}"},
      {"   ", ""},
      {"\r\r", ""},
      {"", ""},
      {"{}\t", "{}\t"},
      {"\t\t", "\t\t"},
      {"  {} ", "  {}"},
      {"{}\r\n", "{}\r\n"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(trim_line_end(line), expected);
  }
}

TEST(RequestFraming, EnvelopeIdAndCmd) {
  struct Case {
    const char* text;
    json id;
    std::string cmd;
  };
  // The id may be any JSON value and comes back unchanged; a missing one is null. The command
  // counts only if it is a string, so 5 gives an empty command while the id 7 is still kept. A
  // request that is no object gives null and an empty command instead of an exception, even if it
  // is an array with a proper request inside.
  const Case cases[] = {
      {R"({"id":"1","cmd":"status"})", "1", "status"},
      {R"({"cmd":"status"})", nullptr, "status"},
      {R"({"id":null,"cmd":"load"})", nullptr, "load"},
      {R"({"id":{"a":[1]},"cmd":"x"})", json{{"a", {1}}}, "x"},
      {R"({"id":[1,2],"cmd":"quit"})", json::array({1, 2}), "quit"},
      {R"({"id":7,"cmd":5})", 7, ""},
      {R"({"id":7})", 7, ""},
      {R"([{"id":1,"cmd":"status"}])", nullptr, ""},
      {R"("status")", nullptr, ""},
      {R"(null)", nullptr, ""},
      {R"(42)", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RequestEnvelope e = request_envelope(json::parse(c.text));
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.cmd, c.cmd);
  }
}

// ---------------------------------------------------------------- failure mapping

struct FailureCase {
  const char* name;
  // A function and not a stored exception, because the values have different types and one of them
  // is a plain int.
  std::function<void()> thrower;
  // Matters only for standard exceptions and values of unknown kind; worker errors and failed
  // allocations are described alike in both states.
  bool card_in_use;
  // The fields are code, message, detail and log text, in this order. A log text of std::nullopt
  // means that no line is logged, which differs from an empty one.
  JobFailure expected;
};

TEST(FailureMapping, TableOfThrownValues) {
  const std::string card_message = "the voice model failed on the graphics card (see the worker log)";
  const std::string unknown_message = "the voice model failed (see the worker log)";
  // The kind of exception decides in order. A WorkerError keeps its own code and text, and only
  // "cancelled" is left out of the log. std::bad_alloc must be told apart before std::exception,
  // its base, or it would become a RuntimeError. Other standard exceptions show their text on the
  // processor; on the card the message is a general one and the text moves to the detail. An
  // unknown kind on the card changes the code only, not the message.
  const FailureCase cases[] = {
      {"worker error with detail", [] { throw WorkerError("gpu_memory", "too little memory", "needs 5 GiB"); }, true,
       {"gpu_memory", "too little memory", "needs 5 GiB", "too little memory"}},
      {"worker error keeps its code on the processor", [] { throw WorkerError("ValueError", "text is empty"); }, false,
       {"ValueError", "text is empty", "", "text is empty"}},
      {"worker error wins over the card", [] { throw WorkerError("OSError", "cannot write"); }, true,
       {"OSError", "cannot write", "", "cannot write"}},
      {"cancel writes no log line", [] { throw WorkerError("cancelled", "generation cancelled"); }, false,
       {"cancelled", "generation cancelled", "", std::nullopt}},
      {"allocation failure", [] { throw std::bad_alloc(); }, false, {"MemoryError", "out of memory", "", "out of memory"}},
      {"allocation failure on the card", [] { throw std::bad_alloc(); }, true,
       {"MemoryError", "out of memory", "", "out of memory"}},
      {"standard exception on the processor", [] { throw std::runtime_error("bad tensor"); }, false,
       {"RuntimeError", "bad tensor", "", "bad tensor"}},
      {"standard exception on the card", [] { throw std::runtime_error("bad tensor"); }, true,
       {"gpu_failed", card_message, "bad tensor", "bad tensor"}},
      {"JSON type error is a standard exception", [] { (void)json::parse(R"({"text":5})").at("text").get<std::string>(); },
       false, {"RuntimeError", "[json.exception.type_error.302] type must be string, but is number", "",
               "[json.exception.type_error.302] type must be string, but is number"}},
      {"unknown kind on the processor", [] { throw 42; }, false,
       {"RuntimeError", unknown_message, "", "an exception of no known kind"}},
      {"unknown kind on the card", [] { throw 42; }, true,
       {"gpu_failed", unknown_message, "", "an exception of no known kind"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the try block because it has to outlive the handler; the exception_ptr
    // keeps the thrown object alive until it is described.
    std::exception_ptr thrown;
    try {
      c.thrower();
    } catch (...) {
      thrown = std::current_exception();
    }
    // A fatal check, since rethrowing an empty exception_ptr is undefined.
    ASSERT_TRUE(thrown);
    JobFailure f = describe_job_failure(thrown, c.card_in_use);
    EXPECT_EQ(f.code, c.expected.code);
    EXPECT_EQ(f.message, c.expected.message);
    EXPECT_EQ(f.detail, c.expected.detail);
    EXPECT_EQ(f.log_text, c.expected.log_text);
  }
}

TEST(FailureMapping, ErrorReplyHasDetailOnlyWhenThereIsOne) {
  // An empty detail drops the key altogether instead of sending an empty string. The log text, the
  // fourth field, does not appear in either reply.
  EXPECT_EQ(protocol_text(error_reply("7", {"RuntimeError", "boom", "", "boom"})),
            R"({"error":{"code":"RuntimeError","message":"boom"},"id":"7","ok":false})");
  EXPECT_EQ(protocol_text(error_reply(nullptr, {"gpu_failed", "m", "d", "d"})),
            R"({"error":{"code":"gpu_failed","detail":"d","message":"m"},"id":null,"ok":false})");
}

TEST(Cancellation, ThrowsOnlyWhileACancelIsInForce) {
  // The flag is shared by the whole process, so the test sets its own starting state and clears
  // the flag again at the end. Left set, it would make a later call of throw_if_cancelled in this
  // program throw.
  cancel_requested = false;
  EXPECT_NO_THROW(throw_if_cancelled());
  cancel_requested = true;
  try {
    throw_if_cancelled();
    ADD_FAILURE() << "no throw";
  } catch (const WorkerError& e) {
    // This code is the one that describe_job_failure keeps out of the log, so the two spellings
    // must stay the same.
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_STREQ(e.what(), "generation cancelled");
    EXPECT_EQ(e.detail(), "");
  }
  cancel_requested = false;
}

// ---------------------------------------------------------------- card probe and version

ggml_backend_dev_t fake_device(uintptr_t n) { return reinterpret_cast<ggml_backend_dev_t>(n); }

TEST(CardChoice, FirstDiscreteCardInRegistryOrder) {
  const uint64_t gib = 1ull << 30;
  // The handles are small numbers cast to pointers and point to nothing. They serve only to tell
  // which report was chosen, so choose_card may copy and compare them but must not follow them.
  const DeviceReport cpu{fake_device(1), GGML_BACKEND_DEVICE_TYPE_CPU, "processor", 8 * gib, 16 * gib};
  const DeviceReport igpu{fake_device(2), GGML_BACKEND_DEVICE_TYPE_IGPU, "integrated", 2 * gib, 4 * gib};
  const DeviceReport accel{fake_device(3), GGML_BACKEND_DEVICE_TYPE_ACCEL, "accelerator", 2 * gib, 4 * gib};
  const DeviceReport gpu_a{fake_device(4), GGML_BACKEND_DEVICE_TYPE_GPU, "card A", 3 * gib, 6 * gib};
  const DeviceReport gpu_b{fake_device(5), GGML_BACKEND_DEVICE_TYPE_GPU, "card B", 7 * gib, 8 * gib};
  // More free memory than the card has in total is impossible; choose_card then keeps the card and
  // its total of 8 GiB but reports 0 bytes free.
  const DeviceReport liar{fake_device(6), GGML_BACKEND_DEVICE_TYPE_GPU, "liar", 9 * gib, 8 * gib};
  struct Case {
    const char* name;
    std::vector<DeviceReport> devices;
    CardProbe expected;
  };
  // Only devices of type GPU count; the processor, integrated graphics and accelerators are passed
  // over wherever they stand in the list. When none is left, the result equals a default
  // CardProbe, which VersionAnswers below treats as "no card".
  const Case cases[] = {
      {"no devices", {}, {}},
      {"processor only", {cpu}, {}},
      {"integrated graphics and accelerators never count", {cpu, igpu, accel}, {}},
      {"card after others", {cpu, igpu, gpu_a}, {fake_device(4), "card A", 3 * gib, 6 * gib}},
      {"first of two cards", {gpu_b, gpu_a}, {fake_device(5), "card B", 7 * gib, 8 * gib}},
      {"more free than total counts as none free", {liar}, {fake_device(6), "liar", 0, 8 * gib}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardProbe p = choose_card(c.devices);
    EXPECT_EQ(p.device, c.expected.device);
    EXPECT_EQ(p.description, c.expected.description);
    EXPECT_EQ(p.free_bytes, c.expected.free_bytes);
    EXPECT_EQ(p.total_bytes, c.expected.total_bytes);
  }
}

TEST(VersionAnswers, GraphicsBuildByCard) {
  struct Case {
    const char* name;
    CardProbe probe;
    std::string line;
    int exit_code;
  };
  // The limit is 3.5 GiB of total memory, 3.5 * 2^30 = 3758096384, and that exact value still
  // passes. Free memory does not count: the first card has 1000 bytes free and the last has none,
  // yet both are accepted. A refusal gives exit code 4 and a reason of "gpu", with why telling a
  // small card from a missing one, whose name is null and not an empty string.
  const Case cases[] = {
      {"exactly 3.5 GiB", {fake_device(1), "big", 1000, 3758096384ull},
       R"({"card":"big","card_free":1000,"card_memory":3758096384,"engine":"native","gpu":true,"ok":true,"version":"e0eca9d-4728b9d7"})",
       0},
      {"one byte less", {fake_device(1), "small", 3758096383ull, 3758096383ull},
       R"({"card":"small","card_free":3758096383,"card_memory":3758096383,"engine":"native","gpu":true,"ok":false,"reason":"gpu","version":"e0eca9d-4728b9d7","why":"small-card"})",
       4},
      {"no card", {},
       R"({"card":null,"card_free":0,"card_memory":0,"engine":"native","gpu":true,"ok":false,"reason":"gpu","version":"e0eca9d-4728b9d7","why":"no-card"})",
       4},
      {"description replaced where not UTF-8", {fake_device(1), "GPU \xff", 0, 8ull << 30},
       "{\"card\":\"GPU \xef\xbf\xbd\",\"card_free\":0,\"card_memory\":8589934592,\"engine\":\"native\",\"gpu\":true,"
       "\"ok\":true,\"version\":\"e0eca9d-4728b9d7\"}",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionAnswer a = card_version_answer(c.probe);
    // The text goes through protocol_text, so the keys are sorted and a name that is not valid
    // UTF-8 is repaired there.
    EXPECT_EQ(protocol_text(a.line), c.line);
    EXPECT_EQ(a.exit_code, c.exit_code);
  }
}

TEST(VersionAnswers, FixedLineKeepsItsKeyOrder) {
  struct Case {
    // These are the three arguments of fixed_version_line; refused adds the reason "cpu" at the
    // end.
    bool ok, gpu, refused;
    const char* line;
  };
  // Unlike the card answers, this line starts with ok, keeps its keys unsorted and carries its own
  // line feed. The comparison is by text, so moving a key fails the test even though the JSON
  // would mean the same.
  const Case cases[] = {
      {true, false, false, "{\"ok\":true,\"engine\":\"native\",\"version\":\"e0eca9d-4728b9d7\",\"gpu\":false}\n"},
      {false, false, true,
       "{\"ok\":false,\"engine\":\"native\",\"version\":\"e0eca9d-4728b9d7\",\"gpu\":false,\"reason\":\"cpu\"}\n"},
      {false, true, true,
       "{\"ok\":false,\"engine\":\"native\",\"version\":\"e0eca9d-4728b9d7\",\"gpu\":true,\"reason\":\"cpu\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fixed_version_line(c.ok, c.gpu, c.refused), c.line);
  }
}

// ---------------------------------------------------------------- paths and logs

TEST(ModelDirPath, JoinedAsUtf8) {
  struct Case {
    std::string dir, name, expected;
  };
  // Joining follows std::filesystem: a folder that ends in a backslash gets no second one, and an
  // absolute name replaces the folder entirely, so D:\other\voice wins over C:\models. Both parts
  // are read as UTF-8, not in the code page of the system.
  const Case cases[] = {
      {"C:\\models", "voice-low", "C:\\models\\voice-low"},
      {"C:\\models\\", "voice-low", "C:\\models\\voice-low"},
      {"C:\\\xe9\x9f\xb3\xe5\xa3\xb0", "\xc3\xa9t\xc3\xa9", "C:\\\xe9\x9f\xb3\xe5\xa3\xb0\\\xc3\xa9t\xc3\xa9"},
      {"C:\\models", "D:\\other\\voice", "D:\\other\\voice"},
      {"relative", "voice", "relative\\voice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(path_to_utf8(model_dir_path(c.dir, c.name)), c.expected);
  }
}

TEST(LibraryLogs, WarningsAndErrorsAlwaysTheRestOnlyWhenVerbose) {
  struct Case {
    // Expected answers, not inputs: whether the level passes with verbose off and with verbose on.
    ggml_log_level level;
    bool quiet, verbose;
  };
  // CONT marks the continuation of an earlier message and has the highest number in ggml's enum,
  // so a plain "at least WARN" comparison would let it through. With verbose off it has to be held
  // back together with NONE, DEBUG and INFO.
  const Case cases[] = {
      {GGML_LOG_LEVEL_NONE, false, true},  {GGML_LOG_LEVEL_DEBUG, false, true}, {GGML_LOG_LEVEL_INFO, false, true},
      {GGML_LOG_LEVEL_WARN, true, true},   {GGML_LOG_LEVEL_ERROR, true, true},  {GGML_LOG_LEVEL_CONT, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(library_log_passes(c.level, false), c.quiet);
    EXPECT_EQ(library_log_passes(c.level, true), c.verbose);
  }
}

}  // namespace
}  // namespace qvn
