/*
 * Implements the exported C functions that open a dictionary, read text into rows, free those rows
 * and close the handle. A read checks the UTF-8, converts the text, analyses it, splits the
 * resulting features, builds word rows from them and formats the rows into one malloc'd string.
 * The handle's Mecab and NJD are working state shared by its reads, so a read holds the handle's
 * lock and refreshes both on its way out. Failures come back as null with a message, and
 * exceptions are caught before they can cross the C boundary.
 */
#include "reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "input_conversion.h"
#include "numeral_reparse.h"
#include "qvn_ja.h"
#include "text_utils.h"
#include "token_fixups.h"

namespace qvn::ja {

namespace {

constexpr const char* kNoFolder = "the Japanese reader has no folder";
constexpr const char* kFilesMissing = "the Japanese reader's files are not all there";
constexpr const char* kCannotOpen = "the Japanese reader could not open its files";
constexpr const char* kNotOpen = "the Japanese reader is not open";
constexpr const char* kNotUtf8 = "the text is not valid UTF-8";
constexpr const char* kTooLong = "the text is too long to read";
constexpr const char* kUnreadable = "the text could not be read";
constexpr const char* kOutOfMemory = "the Japanese reader ran out of memory";

constexpr const char* kRequiredFiles[] = {"sys.dic", "unk.dic", "char.bin", "matrix.bin"};

void report(char* err, std::size_t err_len, const char* message) {
  if (err && err_len > 0) std::snprintf(err, err_len, "%s", message);
}

bool is_file(const std::string& utf8_path) {
  // With length -1 the count includes the terminating NUL, so 0 can only mean failure. A path that
  // is not valid UTF-8 therefore counts as no file.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path.c_str(), -1, wide.data(), n) != n) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A folder that bears a dictionary file's name does not count as the file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct ExclusiveLock {
  SRWLOCK* lock;
  explicit ExclusiveLock(SRWLOCK* l) : lock(l) { AcquireSRWLockExclusive(lock); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(lock); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};

// Frees the analyser's feature list and forgets the parsed sentence, so
// nothing of a read stays in the handle.
void refresh_analysis(Mecab* m) {
  Mecab_refresh(m);
  if (m->lattice) static_cast<MeCab::Lattice*>(m->lattice)->clear();
}

// Covers the early returns and exceptions of read_locked. On a normal read both refreshes have
// already run by hand, so refreshing must stay harmless when repeated.
struct ReadCleanup {
  JaReader* reader;
  ~ReadCleanup() {
    refresh_analysis(&reader->mecab);
    NJD_refresh(&reader->njd);
  }
};

// The caller must hold the reader's lock, because the Mecab and NJD in the handle are overwritten
// here.
char* read_locked(JaReader* reader, const char* text, char* err, std::size_t err_len) {
  ReadCleanup cleanup{reader};
  const std::size_t text_len = std::strlen(text);
  if (!utf8_to_code_points(std::string_view(text, text_len), nullptr)) {
    report(err, err_len, kNotUtf8);
    return nullptr;
  }

  // The limit applies to the converted text with its NUL: 5461 kanji of 3 bytes make 16383 bytes
  // and fit, 5462 make 16386 and are refused as too long.
  std::unique_ptr<char[]> converted(new char[kConvertedTextBytes]());
  const int converted_status = convert_input(converted.get(), kConvertedTextBytes, text, text_len);
  if (converted_status == kConvertTooLong) {
    report(err, err_len, kTooLong);
    return nullptr;
  }
  if (converted_status != kConvertOk) {
    report(err, err_len, kUnreadable);
    return nullptr;
  }

  std::vector<std::string> working;
  bool analysed = analyze(&reader->mecab, converted.get()) == 1;
  if (analysed) {
    const int count = Mecab_get_size(&reader->mecab);
    char** features = Mecab_get_feature(&reader->mecab);
    // A count of 0 passes even with a null list, since a text without words is not a failure.
    if (count < 0 || (count > 0 && !features)) {
      analysed = false;
    } else {
      for (int i = 0; i < count; ++i) {
        // One missing feature fails the whole read, because skipping it would silently lose a
        // word.
        if (!features[i]) {
          analysed = false;
          break;
        }
        split_exclamations(features[i], &working);
      }
    }
  }
  // The words in working are strings of their own, so the analyser's feature list can go before
  // the rows are built.
  refresh_analysis(&reader->mecab);
  if (!analysed) {
    report(err, err_len, kUnreadable);
    return nullptr;
  }

  std::vector<JaWordRow> rows;
  // Spaces stay in the text through the parse and are taken out of its words only here.
  const bool built = build_word_rows(&reader->njd, remove_spaces(std::move(working)), &rows);
  NJD_refresh(&reader->njd);
  if (!built) {
    report(err, err_len, kOutOfMemory);
    return nullptr;
  }

  const std::string out = format_rows(rows);
  // Must be malloc, because qvn_ja_free releases the block with std::free. An empty result still
  // gets a one-byte block, which leaves null to mean failure.
  auto* block = static_cast<char*>(std::malloc(out.size() + 1));
  if (!block) {
    report(err, err_len, kOutOfMemory);
    return nullptr;
  }
  std::memcpy(block, out.c_str(), out.size() + 1);
  return block;
}

}  // namespace

std::string format_rows(const std::vector<JaWordRow>& rows) {
  std::string out;
  for (const JaWordRow& r : rows) {
    for (const std::string* field : {&r.surface, &r.pron, &r.read, &r.pos, &r.pos_group1,
                                     &r.pos_group2, &r.pos_group3}) {
      out += *field;
      out += '\t';
    }
    out += std::to_string(r.acc);
    out += '\t';
    out += std::to_string(r.mora_size);
    out += '\t';
    out += std::to_string(r.chain_flag);
    out += '\n';
  }
  return out;
}

}  // namespace qvn::ja

using namespace qvn::ja;

extern "C" {

JaReader* qvn_ja_open(const char* dir, char* err, size_t err_len) {
  if (!dir || !*dir) {
    report(err, err_len, kNoFolder);
    return nullptr;
  }
  try {
    for (const char* name : kRequiredFiles) {
      if (!is_file(std::string(dir) + "/" + name)) {
        report(err, err_len, kFilesMissing);
        return nullptr;
      }
    }
    // calloc matches the std::free in qvn_ja_close. Until release() below, an early return frees
    // the bare handle.
    std::unique_ptr<JaReader, decltype(&std::free)> reader(
        static_cast<JaReader*>(std::calloc(1, sizeof(JaReader))), &std::free);
    if (!reader) {
      report(err, err_len, kCannotOpen);
      return nullptr;
    }
    // The vector form keeps a folder name with spaces in one argument.
    char program[] = "reader";
    char option[] = "-d";
    std::string folder(dir);
    char* argv[] = {program, option, folder.data()};
    // Held until the handle owns them, so a throw while making the tagger or
    // the lattice does not leak the mapped dictionary.
    std::unique_ptr<MeCab::Model> model(MeCab::createModel(3, argv));
    // A null model or tagger passes down the chain, so the one test below catches a failure at any
    // of the three steps.
    std::unique_ptr<MeCab::Tagger> tagger(model ? model->createTagger() : nullptr);
    std::unique_ptr<MeCab::Lattice> lattice(tagger ? model->createLattice() : nullptr);
    if (!model || !tagger || !lattice) {
      report(err, err_len, kCannotOpen);
      return nullptr;
    }
    // Initialising resets the Mecab's pointers, so it has to come before they are filled in below.
    Mecab_initialize(&reader->mecab);
    NJD_initialize(&reader->njd);
    InitializeSRWLock(&reader->lock);
    reader->mecab.lattice = lattice.release();
    reader->mecab.tagger = tagger.release();
    reader->mecab.model = model.release();
    return reader.release();
  } catch (...) {
    report(err, err_len, kCannotOpen);
    return nullptr;
  }
}

char* qvn_ja_read(JaReader* handle, const char* text, char* err, size_t err_len) {
  if (!handle || !text) {
    report(err, err_len, kNotOpen);
    return nullptr;
  }
  // A slim lock cannot fail to be taken, so the lock step has no failure path.
  ExclusiveLock held(&handle->lock);
  try {
    return read_locked(handle, text, err, err_len);
  } catch (...) {
    // The lock is declared outside the try block, so this refresh still runs while it is held.
    refresh_analysis(&handle->mecab);
    NJD_refresh(&handle->njd);
    report(err, err_len, kOutOfMemory);
    return nullptr;
  }
}

void qvn_ja_free(char* text) { std::free(text); }

// Takes no lock, so the caller must make sure that no read is running or still to come on this
// handle. Texts already returned are separate blocks and stay valid.
void qvn_ja_close(JaReader* handle) {
  if (!handle) return;
  Mecab_clear(&handle->mecab);
  NJD_clear(&handle->njd);
  std::free(handle);
}

}  // extern "C"
