// Command lines, event lines, the starter's allow-list, environment blocks
// and path rules.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/text.h"
#include "common/win_path.h"
#include "launcher/environment.h"
#include "launcher/events.h"
#include "launcher/files.h"
#include "launcher/process.h"

using namespace qvn::launcher;

namespace {

// The tests check the text the launcher exchanges with Windows and with its child processes:
// command lines, event lines, environment blocks, paths and UTF-16 conversion. Where Windows sets
// the rules, as in argument splitting, the result goes back through the system's own function
// instead of a copy of its rules. Elsewhere exact strings are expected, with explicit lengths
// where a NUL is part of the data. The environment tests build on each other: which names are
// allowed, the filtered map, then the block made from a map.
std::vector<std::string> splitLikeWindows(const std::string& commandLine) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(wide(commandLine).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  // The array and its strings are one allocation, so it is freed only after every argument has
  // been copied.
  LocalFree(argv);
  return out;
}

// This builder wraps every argument in quotes and escapes nothing, so backslashes pass unchanged.
// An argument holding a quote or a NUL would change where arguments end, and is refused with
// InvalidArguments.
TEST(QuotedCommandLine, QuotesEveryArgumentAndRefusesQuotes) {
  auto line = buildQuotedCommandLine({R"(C:\a b\bun.exe)", "--config=C:\\x\\starter.toml", "run", "-"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"("C:\a b\bun.exe" "--config=C:\x\starter.toml" "run" "-")");
  EXPECT_EQ(*buildQuotedCommandLine({}), "");
  // An empty argument still needs its pair of quotes, or it would vanish from the line.
  EXPECT_EQ(*buildQuotedCommandLine({""}), "\"\"");
  EXPECT_EQ(buildQuotedCommandLine({"a", "say \"hi\""}).error(), Error::InvalidArguments);
  // The length of 3 keeps the NUL and the "b" in the argument.
  EXPECT_EQ(buildQuotedCommandLine({std::string("a\0b", 3)}).error(), Error::InvalidArguments);
}

TEST(ArgvCommandLine, RoundTripsThroughTheWindowsRules) {
  const std::vector<std::vector<std::string>> cases = {
      {R"(C:\prog\uninstall.exe)", "--uninstall", "--quiet"},
      {R"(C:\with space\p.exe)", "two words", ""},
      {R"(C:\p.exe)", R"(a "quoted" word)", R"(trailing\)", R"(C:\dir with space\)", R"(\\server\share)"},
      {R"(C:\p.exe)", R"(back\\"slash)", "tab\there", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& args : cases) EXPECT_EQ(splitLikeWindows(qvn::argvCommandLine(args)), args);
}

// File times are written as strings and process ids as numbers. A time such as 133000000000000123
// is above 2^53, so a reader that stores numbers as doubles would lose its last digits.
TEST(EventLines, ExactBytes) {
  const ChildIdentity child{4242, 133000000000000000ull, true};
  EXPECT_EQ(spawnEventLine(17, child, 133000000000000123ull),
            R"([electrobun:process] {"event":"spawn","launcherPid":17,"pid":4242,)"
            R"("createdFiletime":"133000000000000000","observedFiletime":"133000000000000123"})");
  // The exit code is above 2147483647, so it has to be printed as unsigned or it would turn
  // negative.
  EXPECT_EQ(exitEventLine(17, child, 5, 3221225477u),
            R"([electrobun:process] {"event":"exit","launcherPid":17,"pid":4242,)"
            R"("createdFiletime":"133000000000000000","observedFiletime":"5","code":3221225477})");
  EXPECT_EQ(waitErrorEventLine(17, child, 5),
            R"([electrobun:process] {"event":"wait-error","launcherPid":17,"pid":4242,)"
            R"("createdFiletime":"133000000000000000","observedFiletime":"5"})");
  // This event has no pid or createdFiletime, and the time is the largest 64-bit value, to show
  // that it is not cut or signed.
  EXPECT_EQ(identityErrorEventLine(17, 18446744073709551615ull, "ProcessBirthUnavailable"),
            R"([electrobun:process] {"event":"identity-error","launcherPid":17,)"
            R"("observedFiletime":"18446744073709551615","error":"ProcessBirthUnavailable"})");
}

// Names match whole or by a prefix, ignoring case. QVN_, LC_ and a leading "=" work as prefixes,
// so "QVN_" alone passes while "LC" does not. ELECTROBUN_ is no prefix: two such names pass and
// ELECTROBUN_CONSOLE is refused.
TEST(StarterAllowList, Names) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"PATH", true}, {"Path", true}, {"TEMP", true}, {"http_proxy", true}, {"HTTP_PROXY", true},
      {"Http_Proxy", true}, {"ELECTROBUN_LAUNCHER_PID", true}, {"ELECTROBUN_INSTALL_ROOT_NAME", true},
      {"QVN_TRACE", true}, {"qvn_trace", true}, {"QVN_", true}, {"LC_ALL", true}, {"lc_ctype", true},
      {"SystemRoot", true}, {"SYSTEMROOT", true}, {"ProgramFiles(x86)", true}, {"ICU_DATA", true},
      {"CUDA_PATH", true}, {"CUDA_PATH_V12_4", true}, {"=C:", true}, {"=ExitCode", true},
      {"NODE_OPTIONS", false}, {"BUN_OPTIONS", false}, {"ELECTROBUN_CONSOLE", false},
      {"HOLLOWMERE_ELECTROBUN_DIST", false}, {"PATHX", false}, {"XPATH", false}, {"QV_X", false},
      {"LC", false}, {"CUDA_PATHX", false}, {"BUN_RUNTIME_TRANSPILER_CACHE_PATH", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStarterAllowedName(c.name), c.allowed) << c.name;
}

TEST(StarterEnvironment, KeepsAllowedAndForcesTranspilerCache) {
  EnvMap in;
  in.set("Path", "C:\\windows");
  in.set("NODE_OPTIONS", "--inspect");
  in.set("qvn_trace", "1");
  // Set in another case and with another value, to show that the forced "0" wins over what was
  // inherited.
  in.set("bun_runtime_transpiler_cache_path", "1");
  const EnvMap out = buildStarterEnvironment(in);
  EXPECT_EQ(out.get("PATH"), std::optional<std::string_view>("C:\\windows"));
  EXPECT_EQ(out.get("QVN_TRACE"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(out.contains("NODE_OPTIONS"));
  EXPECT_EQ(out.get("BUN_RUNTIME_TRANSPILER_CACHE_PATH"), std::optional<std::string_view>("0"));
  int cacheEntries = 0;
  // Counts every spelling of the name, since get() alone would not reveal a second entry left
  // beside the forced one.
  for (const auto& [n, v] : out.entries()) cacheEntries += sameVariableName(n, "BUN_RUNTIME_TRANSPILER_CACHE_PATH");
  EXPECT_EQ(cacheEntries, 1);
}

TEST(EnvMapTest, NamesIgnoreCaseAndBlockLayout) {
  EnvMap env;
  // Even an empty block needs two NULs, because the block ends with an empty entry.
  EXPECT_EQ(env.block(), std::u16string(2, u'\0'));
  env.set("electrobun_install_root_name", "x");
  env.set("A", "1");
  env.remove("ELECTROBUN_INSTALL_ROOT_NAME");
  EXPECT_FALSE(env.contains("Electrobun_Install_Root_Name"));
  // Replaces "A" instead of adding to it, and takes over the new spelling, which is why the block
  // below shows "a=2".
  env.set("a", "2");
  EXPECT_EQ(env.entries().size(), 1u);
  env.set("\xC3\xA9t\xC3\xA9", "summer");
  EXPECT_TRUE(env.contains("\xC3\x89T\xC3\x89"));  // Windows folds beyond ASCII too
  // Counted in UTF-16 units: 3 for "a=2", a NUL, 10 for the second entry, its NUL and the final
  // NUL make 16.
  EXPECT_EQ(env.block(), std::u16string(u"a=2\0\u00e9t\u00e9=summer\0\0", 16));
}

TEST(EnvMapTest, BlockHoldsOnlyTheMapsVariables) {
  // A value read from a file may hold a NUL, which ends an entry in the
  // block: what follows it must not turn into a variable of its own.
  EnvMap env;
  // The 12 bytes are "x", the NUL and the ten of INJECTED=1; only "x" may reach the block.
  env.set("HOLLOWMERE_ELECTROBUN_NAME", std::string("x\0INJECTED=1", 12));
  env.set("B", std::string("\0", 1));
  // The variable stays, with its value cut at the NUL, so "B" ends up empty. Entries come in the
  // order they were set, not sorted by name.
  EXPECT_EQ(env.block(), std::u16string(u"HOLLOWMERE_ELECTROBUN_NAME=x\0B=\0\0", 33));
}

TEST(WinPath, ParentsAndComponents) {
  using namespace qvn::path;
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    std::string last;
  } cases[] = {
      {R"(C:\a\b)", R"(C:\a)", "b"},
      {R"(C:\a)", R"(C:\)", "a"},
      {R"(C:\)", {}, ""},
      {R"(C:)", {}, ""},
      {R"(C:/a/b/)", R"(C:/a)", "b"},
      {R"(C:\a\\b)", R"(C:\a)", "b"},
      {R"(\\srv\share\x)", R"(\\srv\share\)", "x"},
      {R"(\\srv\share\)", {}, ""},
      {R"(\x)", R"(\)", "x"},
      {"x", {}, "x"},
      {R"(a\b)", "a", "b"},
  };
  for (const auto& c : cases) {
    const auto p = parent(c.path);
    EXPECT_EQ(p.has_value(), c.parent.has_value()) << c.path;
    // Compared only when both exist; the line above already reports a mismatch in presence.
    if (p && c.parent) EXPECT_EQ(std::string(*p), *c.parent) << c.path;
    EXPECT_EQ(std::string(lastComponent(c.path)), c.last) << c.path;
  }
  EXPECT_EQ(join(R"(C:\a)", "b"), R"(C:\a\b)");
  // No second separator is added after a root.
  EXPECT_EQ(join(R"(C:\)", "b"), R"(C:\b)");
  // The ".." is appended and not resolved.
  EXPECT_EQ(join(R"(C:\a\bin)", R"(..)"), R"(C:\a\bin\..)");
}

TEST(Wtf8, RoundTripsUnpairedSurrogates) {
  // A "b" stands between 0xD800 and 0xDC00 so that they stay unpaired, while 0xD83D and 0xDE00
  // form a real pair.
  const std::u16string units = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0x65E5};
  const std::string text = qvn::wtf8FromUtf16(units);
  // The literal is split before "b" because b is a hex digit and would be read as part of \x80.
  EXPECT_EQ(text, "a\xED\xA0\x80" "b\xED\xB0\x80\xF0\x9F\x98\x80\xE6\x97\xA5");
  EXPECT_EQ(qvn::utf16FromWtf8(text), units);
  // A byte that cannot start a character becomes one replacement character instead of an error.
  EXPECT_EQ(qvn::utf16FromWtf8("\xFF"), std::u16string(1, 0xFFFD));
}

}  // namespace
