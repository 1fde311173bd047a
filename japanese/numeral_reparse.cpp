/*
 * Splits a sentence into words with MeCab and parses it a second time when kanji numerals need
 * firmer word boundaries. analyze is the entry: it runs the parse and copies the words into the
 * Mecab object as "surface,feature" strings. In between, two collectors gather byte offsets from
 * the first parse and from the raw text, filter_offsets thins them out, and the rest become forced
 * boundaries. Offsets count bytes of UTF-8, and each numeral and listed dash takes three, hence
 * the steps of 3. Nodes belong to the lattice, so whatever is needed from the first parse must be
 * used before the sentence is set again.
 */
#include "numeral_reparse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvn::ja {

namespace {

constexpr const char* kKanjiDigits[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr const char* kKanjiPowers[] = {"十", "百", "千", "万", "億", "兆"};
// Each entry must be exactly three bytes long, because three_bytes_in compares three. The ASCII
// hyphen is therefore tested separately.
constexpr const char* kThreeByteDashes[] = {"−", "－", "‐", "‑", "‒", "–", "—", "ー"};
constexpr const char* kNumeralFeaturePrefix = "名詞,数,";

struct NumeralReading {
  const char* kanji;
  const char* reading;
};
// Readings are compared as prefixes, so the short forms such as イッ and ジュッ cover numerals whose
// sound changes before a counter.
constexpr NumeralReading kNumeralReadings[17] = {
    {"一", "イチ"}, {"一", "イッ"}, {"二", "ニ"},     {"三", "サン"}, {"四", "ヨン"}, {"四", "シ"},
    {"五", "ゴ"},   {"六", "ロク"}, {"六", "ロッ"},   {"七", "ナナ"}, {"七", "シチ"}, {"八", "ハチ"},
    {"八", "ハッ"}, {"九", "キュー"}, {"九", "ク"}, {"十", "ジュー"}, {"十", "ジュッ"}};

// Reads three bytes at the given place without a bounds check; callers make sure they exist.
bool three_bytes_in(const char* at, const char* const* set, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memcmp(at, set[i], 3) == 0) return true;
  }
  return false;
}

bool is_full_width_digit(const char* s, std::size_t size, std::size_t at) {
  if (at + 3 > size) return false;
  // Plain char may be signed, and then a comparison with 0xEF would never hold. As an example, ５
  // is EF BC 95 and passes.
  const auto* b = reinterpret_cast<const unsigned char*>(s + at);
  return b[0] == 0xEF && b[1] == 0xBC && b[2] >= 0x90 && b[2] <= 0x99;
}

// Powers such as 十 do not count here, and neither do ASCII digits.
bool is_digit_of_either_kind(const char* s, std::size_t size, std::size_t at) {
  return is_full_width_digit(s, size, at) || is_kanji_numeral(s, size, at, true);
}

bool is_three_byte_dash(const char* s, std::size_t size, std::size_t at) {
  return at + 3 <= size && three_bytes_in(s + at, kThreeByteDashes, std::size(kThreeByteDashes));
}

// 二十 is six bytes of numerals and passes; 二個 fails at byte 3. An empty surface is no numeral word.
bool is_numeral_word(const char* surface, std::size_t length) {
  if (length == 0 || length % 3 != 0) return false;
  for (std::size_t at = 0; at < length; at += 3) {
    if (!is_kanji_numeral(surface, length, at, false)) return false;
  }
  return true;
}

bool feature_is_numeral(const char* feature) {
  return feature && std::strncmp(feature, kNumeralFeaturePrefix, std::strlen(kNumeralFeaturePrefix)) == 0;
}

bool is_sentence_end(const MeCab::Node* n) {
  return n->stat == MECAB_BOS_NODE || n->stat == MECAB_EOS_NODE;
}

// Step 2: a numeral word followed directly by a word starting with numerals.
void add_adjacent_numeral_offsets(const MeCab::Node* bos, const char* sentence,
                                  std::vector<std::size_t>* offsets) {
  const MeCab::Node* prev = nullptr;
  // Start of the current run of touching numeral words. It is read only when the previous word is
  // a numeral word, which has set or continued it.
  std::size_t run_start = 0;
  for (const MeCab::Node* w = bos; w; w = w->next) {
    if (is_sentence_end(w)) {
      prev = nullptr;
      continue;
    }
    const std::size_t off = static_cast<std::size_t>(w->surface - sentence);
    const std::size_t wlen = w->length;
    // Node length leaves out white space before the word, so a gap breaks the run.
    const bool touches = prev && static_cast<std::size_t>(prev->surface - sentence) + prev->length == off;
    const bool prev_numeral = prev && is_numeral_word(prev->surface, prev->length);
    // Two single-character words are already split and need nothing. One of the pair must be
    // longer than a character while its neighbour is tagged as a number.
    if (touches && prev_numeral && is_kanji_numeral(w->surface, wlen, 0, false) &&
        ((feature_is_numeral(prev->feature) && wlen > 3) ||
         (feature_is_numeral(w->feature) && prev->length >= 4))) {
      // j stops after the leading numerals of this word, so for 三月 the month character gets no
      // boundary behind it.
      std::size_t j = off;
      while (j < off + wlen && is_kanji_numeral(sentence, off + wlen, j, false)) j += 3;
      // With 二十 at 0 and 三 at 6, tagged as a number, this adds 0, 3, 6 and 9, a boundary around
      // each character. Longer runs add some offsets twice, which is harmless as the same
      // constraint is just set again.
      for (std::size_t o = run_start; o <= j; o += 3) offsets->push_back(o);
    }
    if (is_numeral_word(w->surface, wlen)) {
      if (!(touches && prev_numeral)) run_start = off;
    }
    prev = w;
  }
}

// Step 3: kanji digits beside a dash that has a digit on its other side.
void add_dash_digit_offsets(const char* s, std::size_t size, std::vector<std::size_t>* offsets) {
  std::size_t i = 0;
  while (i < size) {
    if (!is_kanji_numeral(s, size, i, true)) {
      // Stepping by single bytes cannot match inside a character, since a UTF-8 lead byte never
      // appears as a continuation byte.
      ++i;
      continue;
    }
    // The run of kanji digits is the byte range from i up to, but not including, e.
    std::size_t e = i;
    while (is_kanji_numeral(s, size, e, true)) e += 3;

    bool led = false;
    std::size_t dash_start = 0;
    bool dash_found = false;
    if (i >= 3 && is_three_byte_dash(s, size, i - 3)) {
      dash_start = i - 3;
      dash_found = true;
    } else if (i >= 1 && s[i - 1] == '-') {
      dash_start = i - 1;
      dash_found = true;
    }
    // A three-byte digit needs three bytes before the dash; the check also keeps the subtraction
    // from wrapping.
    if (dash_found && dash_start >= 3) led = is_digit_of_either_kind(s, size, dash_start - 3);

    bool followed = false;
    if (e + 3 <= size && is_three_byte_dash(s, size, e)) {
      followed = is_digit_of_either_kind(s, size, e + 3);
    } else if (e + 1 <= size && s[e] == '-') {
      followed = is_digit_of_either_kind(s, size, e + 1);
    }
    // A digit across the dash on one side is enough. In 三－五 the first run adds 0 and 3, the second
    // 6 and 9; the last offset may equal the sentence size.
    if (led || followed) {
      for (std::size_t o = i; o <= e; o += 3) offsets->push_back(o);
    }
    i = e;
  }
}

}  // namespace

bool is_kanji_numeral(const char* sentence, std::size_t size, std::size_t offset, bool digits_only) {
  if (offset + 3 > size) return false;
  const char* at = sentence + offset;
  if (three_bytes_in(at, kKanjiDigits, std::size(kKanjiDigits))) return true;
  return !digits_only && three_bytes_in(at, kKanjiPowers, std::size(kKanjiPowers));
}

bool has_numeral_reading(std::string_view surface, const char* feature) {
  if (!feature) return false;
  const char* pron = feature;
  // Eight commas lead to the ninth field, the pronunciation in the IPADIC layout. A feature with
  // fewer fields has no reading to compare.
  for (int commas = 0; commas < 8; ++commas) {
    pron = std::strchr(pron, ',');
    if (!pron) return false;
    ++pron;
  }
  for (const NumeralReading& r : kNumeralReadings) {
    if (surface.substr(0, std::strlen(r.kanji)) == r.kanji &&
        std::strncmp(pron, r.reading, std::strlen(r.reading)) == 0) {
      return true;
    }
  }
  return false;
}

// Needs offsets and words both in ascending order: cursor only moves forward. A word covers an
// offset from its begin up to, but not including, its end.
std::vector<std::size_t> filter_offsets(const char* sentence, std::size_t size,
                                        const std::vector<std::size_t>& sorted_offsets,
                                        const std::vector<ParsedWord>& words) {
  std::vector<std::size_t> kept;
  std::size_t cursor = 0;
  for (std::size_t o : sorted_offsets) {
    while (cursor < words.size() && words[cursor].begin + words[cursor].length <= o) ++cursor;
    // No word lies here, as at the end of the sentence, so the boundary splits nothing.
    if (cursor == words.size()) {
      kept.push_back(o);
      continue;
    }
    const ParsedWord& w = words[cursor];
    // An offset at a word's first byte does not cut it. For a word at 3 of length 6, just offset 6
    // is examined further.
    if (w.from_user_dictionary && w.begin < o) {
      // A user word may be cut only if it starts with a numeral and directly follows one.
      if (w.begin < 3 || !is_kanji_numeral(sentence, size, w.begin - 3, false) ||
          !is_kanji_numeral(sentence, size, w.begin, false)) {
        continue;
      }
      if (is_numeral_word(sentence + w.begin, w.length)) {
        kept.push_back(o);
        continue;
      }
      const std::string feature(w.feature);
      // A word that reads its numeral the usual way stays whole, such as 一月 read イチガツ. 二日 read フツカ
      // matches no table entry, so its offset is kept. The copy above supplies the NUL that strchr
      // needs.
      if (!has_numeral_reading(std::string_view(sentence + w.begin, w.length), feature.c_str())) {
        kept.push_back(o);
      }
      continue;
    }
    kept.push_back(o);
  }
  return kept;
}

// True means the lattice holds a usable parse, the first one if no offsets remain. Offsets come
// from subtracting sentence from node surfaces, so both must refer to the same buffer.
bool parse_with_numeral_boundaries(MeCab::Tagger* tagger, MeCab::Lattice* lattice, const char* sentence) {
  lattice->set_sentence(sentence);
  if (!tagger->parse(lattice)) return false;
  const std::size_t size = std::strlen(sentence);

  std::vector<std::size_t> offsets;
  add_adjacent_numeral_offsets(lattice->bos_node(), sentence, &offsets);
  add_dash_digit_offsets(sentence, size, &offsets);
  if (offsets.empty()) return true;
  // The collectors append one after the other, while filter_offsets needs ascending order.
  std::sort(offsets.begin(), offsets.end());

  // The reader passes the analyser no user dictionary, so every word of the
  // first parse comes from the system dictionary or none.
  std::vector<ParsedWord> words;
  for (const MeCab::Node* n = lattice->bos_node(); n; n = n->next) {
    if (is_sentence_end(n)) continue;
    words.push_back({static_cast<std::size_t>(n->surface - sentence), n->length, false,
                     n->feature ? std::string_view(n->feature) : std::string_view()});
  }
  offsets = filter_offsets(sentence, size, offsets, words);
  if (offsets.empty()) return true;

  // Setting the sentence drops the old nodes and constraints, so it must come after the filtering
  // and before the new boundaries.
  lattice->set_sentence(sentence);
  for (std::size_t o : offsets) lattice->set_boundary_constraint(o, MECAB_TOKEN_BOUNDARY);
  return tagger->parse(lattice);
}

// Returns 1 on success and 0 on failure. A sentence without words is a success that leaves feature
// and size as Mecab_refresh left them.
int analyze(Mecab* m, const char* sentence) {
  if (!m->model || !m->tagger || !m->lattice || !sentence) return 0;
  auto* tagger = static_cast<MeCab::Tagger*>(m->tagger);
  auto* lattice = static_cast<MeCab::Lattice*>(m->lattice);
  Mecab_refresh(m);
  lattice->clear();
  if (!parse_with_numeral_boundaries(tagger, lattice, sentence)) {
    lattice->clear();
    return 0;
  }
  int count = 0;
  for (const MeCab::Node* n = lattice->bos_node(); n; n = n->next) {
    if (!is_sentence_end(n)) ++count;
  }
  if (count == 0) return 1;
  // Frees the lines made so far and leaves m without a result, so no caller sees a partial array.
  auto fail = [&](char** lines, int made) {
    for (int i = 0; i < made; ++i) std::free(lines[i]);
    std::free(lines);
    m->feature = nullptr;
    m->size = 0;
    lattice->clear();
    return 0;
  };
  auto** lines = static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)));
  if (!lines) return fail(nullptr, 0);
  int made = 0;
  for (const MeCab::Node* n = lattice->bos_node(); n; n = n->next) {
    if (is_sentence_end(n)) continue;
    const std::size_t flen = n->feature ? std::strlen(n->feature) : 0;
    // Surface, comma, feature and NUL: a 3-byte surface with a 20-byte feature takes 25 bytes. The
    // surface is not NUL-terminated, so its length has to come from the node.
    auto* line = static_cast<char*>(std::malloc(n->length + 1 + flen + 1));
    if (!line) return fail(lines, made);
    std::memcpy(line, n->surface, n->length);
    line[n->length] = ',';
    if (flen) std::memcpy(line + n->length + 1, n->feature, flen);
    line[n->length + 1 + flen] = '\0';
    lines[made++] = line;
  }
  // Handed over once all lines exist; from here m owns the array and its strings, which no longer
  // depend on the lattice.
  m->feature = lines;
  m->size = count;
  return 1;
}

}  // namespace qvn::ja
