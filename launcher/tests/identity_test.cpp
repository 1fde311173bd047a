// The install identity, the channel root found from the launcher's own path,
// and the main process chosen from build.json.
#include <gtest/gtest.h>

#include <string>

#include "launcher/identity.h"
#include "launcher/main_process.h"

using namespace qvn::launcher;

namespace {

// The tests feed text to the launcher's identity, location and build.json functions and compare
// what comes back, mostly row by row from tables. The order follows a start: the identity JSON is
// parsed, its identifier and channel are used to find the channel root from the launcher's path,
// and build.json then picks the program and its arguments. Bad identities and locations must fail
// with a particular error, while a bad build.json falls back to Bun. Errors are compared through
// errorName, so a failed row prints names rather than bare enum values.
struct IdentityCase {
  const char* name;
  // A std::string and not a char pointer, because the length rows are joined at run time.
  std::string json;
  // Nothing means the JSON must parse; otherwise the exact error is part of the rule.
  std::optional<Error> error;
};

// The error tells which stage refused the input. A wrong JSON type gives UnexpectedToken, an
// absent required key MissingField, and a string of the right type with a forbidden value
// InvalidInstallIdentity. A repeated known key is refused even if its first value was null, but a
// repeated unknown key is skipped.
TEST(InstallIdentity, ParseTable) {
  // These sit on both sides of the length limit: 256 bytes pass and 257 fail.
  const std::string n256(256, 'n'), n257(257, 'n');
  const IdentityCase cases[] = {
      {"identifier, channel, name and version", R"({"identifier":"com.example.notes","channel":"stable","name":"Notes","version":"1.2.3"})", {}},
      {"key order does not matter", R"({"channel":"dev","identifier":"id"})", {}},
      {"canary", R"({"identifier":"id","channel":"canary"})", {}},
      {"channel with capital", R"({"identifier":"id","channel":"Stable"})", Error::InvalidInstallIdentity},
      {"channel beta", R"({"identifier":"id","channel":"beta"})", Error::InvalidInstallIdentity},
      {"missing channel", R"({"identifier":"id"})", Error::MissingField},
      {"missing identifier", R"({"channel":"stable"})", Error::MissingField},
      {"Identifier is another key", R"({"Identifier":"id","channel":"stable"})", Error::MissingField},
      {"identifier twice", R"({"identifier":"a","identifier":"a","channel":"stable"})", Error::DuplicateField},
      {"name twice, null first", R"({"identifier":"a","channel":"stable","name":null,"name":"x"})", Error::DuplicateField},
      {"unknown key twice is skipped", R"({"identifier":"a","channel":"stable","x":1,"x":2})", {}},
      {"nested object and array skipped", R"({"identifier":"a","x":{"y":[1,{"z":null}]},"channel":"stable","w":[]})", {}},
      {"identifier null", R"({"identifier":null,"channel":"stable"})", Error::UnexpectedToken},
      {"identifier number", R"({"identifier":5,"channel":"stable"})", Error::UnexpectedToken},
      {"channel object", R"({"identifier":"a","channel":{}})", Error::UnexpectedToken},
      {"name number", R"({"identifier":"a","channel":"stable","name":1})", Error::UnexpectedToken},
      {"name null is no name", R"({"identifier":"a","channel":"stable","name":null,"displayName":null,"hash":null})", {}},
      {"empty name", R"({"identifier":"a","channel":"stable","name":""})", Error::InvalidInstallIdentity},
      {"name of 256 bytes", R"({"identifier":"a","channel":"stable","name":")" + n256 + "\"}", {}},
      {"name of 257 bytes", R"({"identifier":"a","channel":"stable","name":")" + n257 + "\"}", Error::InvalidInstallIdentity},
      {"displayName with slash", R"({"identifier":"a","channel":"stable","displayName":"a/b"})", Error::InvalidInstallIdentity},
      {"hash dot-dot", R"({"identifier":"a","channel":"stable","hash":".."})", Error::InvalidInstallIdentity},
      {"identifier with slash", R"({"identifier":"a/b","channel":"stable"})", Error::InvalidInstallIdentity},
      {"identifier with backslash", R"({"identifier":"a\\b","channel":"stable"})", Error::InvalidInstallIdentity},
      {"identifier with control char", R"({"identifier":"a\u0001","channel":"stable"})", Error::InvalidInstallIdentity},
      {"identifier with DEL", R"({"identifier":"a\u007f","channel":"stable"})", Error::InvalidInstallIdentity},
      {"identifier dot", R"({"identifier":".","channel":"stable"})", Error::InvalidInstallIdentity},
      {"identifier non-ASCII", "{\"identifier\":\"m\xC3\xBCsli.\xE6\x97\xA5\",\"channel\":\"stable\"}", {}},
      {"root array", R"([{"identifier":"a","channel":"stable"}])", Error::UnexpectedToken},
      {"root string", R"("stable")", Error::UnexpectedToken},
      {"text after object", R"({"identifier":"a","channel":"stable"} x)", Error::SyntaxError},
      {"truncated", R"({"identifier":"a","channel":"sta)", Error::UnexpectedEndOfInput},
      {"empty file", "", Error::UnexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    auto id = parseInstallIdentity(c.json);
    if (c.error) {
      // ASSERT leaves the test at the first row that parses by mistake, so error() below is not
      // read from a result that holds a value.
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(errorName(id.error()), errorName(*c.error)) << c.name;
    } else {
      // The streamed message is evaluated only on failure, so error() is not called for a row that
      // parsed.
      EXPECT_TRUE(id) << c.name << ": " << errorName(id.error());
    }
  }
}

// The table above only asks whether parsing succeeds; this checks that each value lands in its own
// field. Name and displayName differ on purpose, so swapping them would show.
TEST(InstallIdentity, FieldsAreCopied) {
  auto id = parseInstallIdentity(
      R"({"identifier":"com.example.notes","channel":"canary","name":"Notes","displayName":"My Notes","hash":null})");
  // Must be an ASSERT, since the lines below dereference id.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->identifier, "com.example.notes");
  EXPECT_EQ(id->channel, "canary");
  EXPECT_EQ(id->name, "Notes");
  EXPECT_EQ(id->displayName, "My Notes");
  // A null hash has to read as absent, not as an empty string, which the name rule would refuse.
  EXPECT_FALSE(id->hash.has_value());
}

// The root name becomes one folder name, so separators, wildcards and other reserved characters
// are refused, as is a percent sign. A trailing dot or space is refused too: Windows drops it, and
// "stable." would then open "stable". Length is 1 to 256 bytes, and non-ASCII text is allowed.
TEST(InstallIdentity, InstallRootNames) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"stable", true}, {"stable-2", true}, {"x", true}, {std::string(256, 'r'), true},
      {std::string(257, 'r'), false}, {"", false}, {".", false}, {"..", false}, {"stable.", false},
      {"stable ", false}, {"a:b", false}, {"a\"b", false}, {"a%b", false}, {"a*b", false}, {"a<b", false},
      {"a>b", false}, {"a?b", false}, {"a|b", false}, {"a/b", false}, {"a\\b", false}, {"\xE6\x97\xA5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidInstallRootName(c.text), c.valid) << c.text;
}

struct LocationCase {
  const char* name;
  // Full path of the running launcher, from which the root is worked out.
  const char* path;
  const char* identifier;
  // Checked for being a known channel, but it need not equal the root folder's name: the "nightly"
  // row pairs that folder with canary.
  const char* channel;
  std::optional<std::string> root;  // nothing: fails
  // The default serves the rows refused for their location; the two rows with a bad identity
  // override it.
  Error error = Error::InvalidInstallLocation;
};

// The path must end in identifier, root name, app, bin, launcher.exe, compared with exact case,
// and have a base in front. For C:\base\id\stable-2\app\bin\launcher.exe the last three parts are
// removed, "stable-2" is checked as a root name, "id" is compared with the identifier, and
// C:\base\id\stable-2 is the result. Dot components are refused rather than resolved.
TEST(ChannelRoot, LocationTable) {
  const LocationCase cases[] = {
      {"installed layout", R"(C:\Users\u\AppData\Local\com.example.notes\stable\app\bin\launcher.exe)",
       "com.example.notes", "stable", R"(C:\Users\u\AppData\Local\com.example.notes\stable)"},
      {"another install root name", R"(C:\base\id\stable-2\app\bin\launcher.exe)", "id", "stable",
       R"(C:\base\id\stable-2)"},
      {"root name differs from channel", R"(C:\base\id\nightly\app\bin\launcher.exe)", "id", "canary",
       R"(C:\base\id\nightly)"},
      {"forward slashes", "C:/base/id/stable/app/bin/launcher.exe", "id", "stable", "C:/base/id/stable"},
      {"share path", R"(\\server\share\id\stable\app\bin\launcher.exe)", "id", "stable", R"(\\server\share\id\stable)"},
      {"rooted without drive", R"(\id\stable\app\bin\launcher.exe)", "id", "stable", R"(\id\stable)"},
      {"base is a drive root", R"(C:\id\stable\app\bin\launcher.exe)", "id", "stable", R"(C:\id\stable)"},
      {"no identifier folder", R"(C:\stable\app\bin\launcher.exe)", "stable", "stable", {}},
      {"identifier differs", R"(C:\base\other\stable\app\bin\launcher.exe)", "id", "stable", {}},
      {"identifier differs in case", R"(C:\base\ID\stable\app\bin\launcher.exe)", "id", "stable", {}},
      {"capital App and Bin", R"(C:\base\id\stable\App\Bin\launcher.exe)", "id", "stable", {}},
      {"capital Launcher.exe", R"(C:\base\id\stable\app\bin\Launcher.exe)", "id", "stable", {}},
      {"other program name", R"(C:\base\id\stable\app\bin\main.exe)", "id", "stable", {}},
      {"not in bin", R"(C:\base\id\stable\app\launcher.exe)", "id", "stable", {}},
      {"dot-dot component", R"(C:\base\id\stable\app\bin\..\bin\launcher.exe)", "id", "stable", {}},
      {"dot component", R"(C:\base\id\stable\app\.\bin\launcher.exe)", "id", "stable", {}},
      {"root name ending in dot", R"(C:\base\id\stable.\app\bin\launcher.exe)", "id", "stable", {}},
      {"root name with colon", R"(C:\base\id\st:able\app\bin\launcher.exe)", "id", "stable", {}},
      {"relative path", R"(base\id\stable\app\bin\launcher.exe)", "id", "stable", {}},
      {"drive-relative path", R"(C:base\id\stable\app\bin\launcher.exe)", "id", "stable", {}},
      {"copied outside the layout", R"(C:\Users\u\Desktop\portable\bin\launcher.exe)", "id", "stable", {}},
      {"bad channel", R"(C:\base\id\stable\app\bin\launcher.exe)", "id", "beta", {}, Error::InvalidInstallIdentity},
      {"bad identifier", R"(C:\base\id\stable\app\bin\launcher.exe)", "a/b", "stable", {}, Error::InvalidInstallIdentity},
  };
  for (const auto& c : cases) {
    // Only identifier and channel are filled in; the remaining fields stay empty because the
    // location must not need them.
    InstallIdentity id{c.identifier, c.channel, {}, {}, {}};
    auto root = resolveChannelRoot(c.path, id);
    if (c.root) {
      ASSERT_TRUE(root) << c.name << ": " << errorName(root.error());
      // Compared as text, so the root has to keep the separators of the input: C:/base/id/stable
      // stays with forward slashes.
      EXPECT_EQ(*root, *c.root) << c.name;
    } else {
      // On failure this prints the root that was wrongly accepted; *root is not evaluated when the
      // call failed as expected.
      ASSERT_FALSE(root) << c.name << " resolved to " << *root;
      // The last two rows use a path that is valid in itself, so this comparison proves that the
      // identity is judged separately from the location.
      EXPECT_EQ(errorName(root.error()), errorName(c.error)) << c.name;
    }
  }
}

// There is no error result here: whatever cannot be read as one known, exactly spelled top-level
// value means Bun. A duplicate key anywhere spoils the whole document, so
// {"mainProcess":"zig","x":{"a":1,"a":2}} gives Bun although zig is named only once.
TEST(MainProcess, BuildJsonTable) {
  struct Case {
    const char* name;
    std::string json;
    MainProcessKind kind;
  } cases[] = {
      {"bun", R"({"mainProcess":"bun"})", MainProcessKind::Bun},
      {"hollowmere", R"({"mainProcess":"hollowmere"})", MainProcessKind::Hollowmere},
      {"zig", R"({"mainProcess":"zig"})", MainProcessKind::Zig},
      {"rust", R"({"mainProcess":"rust"})", MainProcessKind::Rust},
      {"go", R"({"mainProcess":"go"})", MainProcessKind::Go},
      {"odin", R"({"mainProcess":"odin"})", MainProcessKind::Odin},
      {"Odin in other case", R"({"mainProcess":"Odin"})", MainProcessKind::Bun},
      {"HOLLOWMERE", R"({"mainProcess":"HOLLOWMERE"})", MainProcessKind::Bun},
      {"unknown value", R"({"mainProcess":"deno"})", MainProcessKind::Bun},
      {"not a string", R"({"mainProcess":["zig"]})", MainProcessKind::Bun},
      {"absent", R"({"other":"zig"})", MainProcessKind::Bun},
      {"other keys ignored", R"({"name":"x","mainProcess":"go","build":{"n":1}})", MainProcessKind::Go},
      {"mainProcess twice", R"({"mainProcess":"zig","mainProcess":"zig"})", MainProcessKind::Bun},
      {"duplicate elsewhere", R"({"mainProcess":"zig","x":{"a":1,"a":2}})", MainProcessKind::Bun},
      {"array root", R"([{"mainProcess":"zig"}])", MainProcessKind::Bun},
      {"not JSON", R"({mainProcess: zig})", MainProcessKind::Bun},
      {"nested only", R"({"x":{"mainProcess":"zig"}})", MainProcessKind::Bun},
  };
  for (const auto& c : cases) EXPECT_EQ(mainProcessFromBuildJson(c.json), c.kind) << c.name;

  // Padded with spaces to the size limit: one byte under it is read.
  const std::string body = R"({"mainProcess":"rust"})";
  // The body is 22 bytes, so the padding brings the total to kBuildJsonLimit - 1. The subtraction
  // is unsigned and would wrap if the limit were ever set below 23.
  const std::string under = body + std::string(kBuildJsonLimit - 1 - body.size(), ' ');
  // One space more makes the text exactly kBuildJsonLimit bytes. Trailing spaces are valid JSON,
  // so size is the only difference between the two.
  const std::string at = body + std::string(kBuildJsonLimit - body.size(), ' ');
  EXPECT_EQ(mainProcessFromBuildJson(under), MainProcessKind::Rust);
  // The limit itself is already too large. Rust is used in the body because a refused file then
  // shows up as a different kind.
  EXPECT_EQ(mainProcessFromBuildJson(at), MainProcessKind::Bun);
}

// The folder is passed without a trailing backslash, and the program is always a full path inside
// it.
TEST(MainProcess, ProgramsAndArguments) {
  const auto bun = mainProcessFor(MainProcessKind::Bun, R"(C:\r\app\bin)");
  EXPECT_EQ(bun.program, R"(C:\r\app\bin\bun.exe)");
  // The first argument repeats the program path, as is usual for argv. The script path keeps its
  // ".." unresolved, so the comparison would fail if the path were normalised.
  EXPECT_EQ(bun.args, (std::vector<std::string>{R"(C:\r\app\bin\bun.exe)", R"(C:\r\app\bin\..\Resources\main.js)"}));
  const auto hm = mainProcessFor(MainProcessKind::Hollowmere, R"(C:\r\app\bin)");
  EXPECT_EQ(hm.program, R"(C:\r\app\bin\hollowmere.exe)");
  // at() throws if the script argument is missing, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(hm.args.at(1), R"(C:\r\app\bin\..\Resources\main.js)");
  // These four kinds share one program name, main.exe, so the kind makes no difference to what is
  // started.
  for (auto kind : {MainProcessKind::Zig, MainProcessKind::Rust, MainProcessKind::Go, MainProcessKind::Odin}) {
    const auto native = mainProcessFor(kind, R"(C:\r\app\bin)");
    EXPECT_EQ(native.program, R"(C:\r\app\bin\main.exe)");
    // A native program carries its own code and gets no script, only its own path.
    EXPECT_EQ(native.args, std::vector<std::string>{native.program});
  }
}

}  // namespace
