/*
 * Carries feature lines through OpenJTalk's NJD steps and returns the finished words as rows.
 * build_word_rows drives the work: it splits digit runs, loads the NJD list, sets pronunciations,
 * then copies the words out to rows, where long words are cut and the word rules applied. The rows
 * go back into the list for the digit, accent and vowel steps, and are read out a last time. The
 * list is the shared state; rows_to_njd appends to it, so it is refreshed before each write back.
 */
#include "word_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text_utils.h"
#include "word_rules.h"

extern "C" {
#include "mecab2njd.h"
#include "njd_set_accent_phrase.h"
#include "njd_set_accent_type.h"
#include "njd_set_digit.h"
#include "njd_set_long_vowel.h"
#include "njd_set_pronunciation.h"
#include "njd_set_unvoiced_vowel.h"
}

namespace qvn::ja {

namespace {

// Indexed by digit value, in step with kDigitMoraCounts: 2 is ニ with one mora, 3 is サン with two.
constexpr const char* kDigitReadings[10] = {"ゼロ", "イチ", "ニ", "サン", "ヨン",
                                            "ゴ", "ロク", "ナナ", "ハチ", "キュー"};
constexpr int kDigitMoraCounts[10] = {2, 2, 1, 2, 2, 1, 2, 2, 2, 2};
constexpr const char* kDigitsAndDashes = "０１２３４５６７８９〇零一二三四五六七八九−－ー‐‑‒–—-";
// Lacks 〇, so a run of just 〇 and dashes is left whole, while 〇 beside another digit is split off
// as a zero.
constexpr const char* kCountingDigits = "０１２３４５６７８９零一二三四五六七八九";
constexpr const char* kDashes = "−－ー‐‑‒–—-";
// Marks the temporary rows that build_word_rows puts between numerals, and is how it finds them
// again after the digit step.
constexpr const char* kSpaceBoundary = "空白境界";
constexpr const char* kSmallKana = "ぁぃぅぇぉゃゅょァィゥェォャュョ";

// The NJD steps copy a word's text into 1024-byte stack buffers, and the
// unvoiced-vowel step adds a 3-byte mark after up to every other mora.
// Words are kept well below that.
constexpr std::size_t kMaxWordBytes = 384;
// 64 code points take at most 256 bytes in UTF-8, so a piece's surface stays under kMaxWordBytes.
constexpr std::size_t kMaxPieceCodePoints = 64;

std::string text_or_star(const char* s) { return s ? std::string(s) : std::string("*"); }

// Frees its nodes on every way out of the scope. Copying is off because two copies would free the
// same nodes.
struct NjdList {
  NJD njd;
  NjdList() { NJD_initialize(&njd); }
  ~NjdList() { NJD_clear(&njd); }
  NjdList(const NjdList&) = delete;
  NjdList& operator=(const NjdList&) = delete;
};

// Reading, pronunciation and mora count OpenJTalk gives a kana text that
// stands alone as an unknown word.
JaWordRow kana_piece(const JaWordRow& whole, const std::string& surface) {
  NjdList list;
  auto* node = static_cast<NJDNode*>(std::calloc(1, sizeof(NJDNode)));
  if (!node) throw std::bad_alloc();
  NJDNode_initialize(node);
  NJDNode_set_string(node, surface.c_str());
  NJDNode_set_pos(node, whole.pos.c_str());
  NJD_push_node(&list.njd, node);
  njd_set_pronunciation(&list.njd);
  // Word class, accent and chain fields carry over from the whole word; the texts and the mora
  // count are replaced.
  JaWordRow piece = whole;
  piece.surface = surface;
  piece.orig = surface;
  piece.read = "*";
  piece.pron = "*";
  piece.mora_size = 0;
  std::string read, pron;
  int morae = 0;
  // Adds up all nodes left in the list. "*" means no reading and is skipped, so a piece without a
  // reading keeps the "*" set above.
  for (NJDNode* n = list.njd.head; n; n = n->next) {
    const char* r = NJDNode_get_read(n);
    const char* p = NJDNode_get_pron(n);
    if (r && std::strcmp(r, "*") != 0) read += r;
    if (p && std::strcmp(p, "*") != 0) pron += p;
    morae += NJDNode_get_mora_size(n);
  }
  if (!read.empty()) piece.read = read;
  if (!pron.empty()) piece.pron = pron;
  piece.mora_size = morae;
  return piece;
}

// Sizes are in bytes, so 384 allows 128 kana. The reading can be too long even when the surface is
// not.
bool too_long(const JaWordRow& r) {
  return r.surface.size() > kMaxWordBytes || r.orig.size() > kMaxWordBytes ||
         r.read.size() > kMaxWordBytes || r.pron.size() > kMaxWordBytes;
}

void split_long_row(const JaWordRow& row, std::vector<JaWordRow>* out) {
  std::vector<CodePoint> cps;
  if (!utf8_to_code_points(row.surface, &cps) || cps.empty()) {
    // Nothing to cut along: the text is never handed on, only a pause.
    JaWordRow r = row;
    r.surface = r.orig = "*";
    r.read = r.pron = "、";
    r.pos = "記号";
    r.acc = r.mora_size = 0;
    out->push_back(r);
    return;
  }
  std::size_t at = 0;
  while (at < cps.size()) {
    // If a small kana stands at index 64, the first piece takes 63 characters and the next starts
    // with the kana before it. Stopping at n = 1 means each round moves forward, even through a
    // long run of small kana.
    std::size_t n = std::min(kMaxPieceCodePoints, cps.size() - at);
    // A small kana makes one mora with the kana before it: never cut there.
    while (n > 1 && at + n < cps.size() && index_of_code_point(kSmallKana, cps[at + n]) >= 0) --n;
    std::string surface;
    for (std::size_t k = 0; k < n; ++k) surface += code_point_to_utf8(cps[at + k]);
    out->push_back(kana_piece(row, surface));
    at += n;
  }
}

void replace_with_lines(NJD* njd, const std::vector<std::string>& lines) {
  std::vector<char*> ptrs;
  ptrs.reserve(lines.size());
  // These pointers borrow from lines, which must stay alive and unchanged until mecab2njd returns.
  for (const std::string& l : lines) ptrs.push_back(const_cast<char*>(l.c_str()));
  mecab2njd(njd, ptrs.data(), static_cast<int>(ptrs.size()));
}

}  // namespace

// Leaves the list as it is. Missing texts become "*", so the rules can compare fields without null
// checks.
std::vector<JaWordRow> njd_to_rows(NJD* njd) {
  std::vector<JaWordRow> rows;
  std::size_t count = 0;
  for (NJDNode* n = njd->head; n; n = n->next) ++count;
  rows.reserve(count);
  for (NJDNode* n = njd->head; n; n = n->next) {
    JaWordRow r;
    r.surface = text_or_star(NJDNode_get_string(n));
    r.pos = text_or_star(NJDNode_get_pos(n));
    r.pos_group1 = text_or_star(NJDNode_get_pos_group1(n));
    r.pos_group2 = text_or_star(NJDNode_get_pos_group2(n));
    r.pos_group3 = text_or_star(NJDNode_get_pos_group3(n));
    r.ctype = text_or_star(NJDNode_get_ctype(n));
    r.cform = text_or_star(NJDNode_get_cform(n));
    r.orig = text_or_star(NJDNode_get_orig(n));
    r.read = text_or_star(NJDNode_get_read(n));
    r.pron = text_or_star(NJDNode_get_pron(n));
    r.acc = NJDNode_get_acc(n);
    r.mora_size = NJDNode_get_mora_size(n);
    r.chain_rule = text_or_star(NJDNode_get_chain_rule(n));
    r.chain_flag = NJDNode_get_chain_flag(n);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Appends to whatever the list holds, so refresh it first unless the old words should stay in
// front.
bool rows_to_njd(NJD* njd, const std::vector<JaWordRow>& rows) {
  for (const JaWordRow& r : rows) {
    auto* node = static_cast<NJDNode*>(std::calloc(1, sizeof(NJDNode)));
    if (!node) {
      NJD_refresh(njd);
      return false;
    }
    NJDNode_initialize(node);
    NJDNode_set_string(node, r.surface.c_str());
    NJDNode_set_pos(node, r.pos.c_str());
    NJDNode_set_pos_group1(node, r.pos_group1.c_str());
    NJDNode_set_pos_group2(node, r.pos_group2.c_str());
    NJDNode_set_pos_group3(node, r.pos_group3.c_str());
    NJDNode_set_ctype(node, r.ctype.c_str());
    NJDNode_set_cform(node, r.cform.c_str());
    NJDNode_set_orig(node, r.orig.c_str());
    NJDNode_set_read(node, r.read.c_str());
    NJDNode_set_pron(node, r.pron.c_str());
    NJDNode_set_acc(node, r.acc);
    NJDNode_set_mora_size(node, r.mora_size);
    NJDNode_set_chain_rule(node, r.chain_rule.c_str());
    NJDNode_set_chain_flag(node, r.chain_flag);
    NJD_push_node(njd, node);
  }
  return true;
}

std::vector<std::string> split_digit_runs(std::vector<std::string> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::string& line : lines) {
    // Only unknown words (8 parts) can be split; most lines are not.
    if (std::count(line.begin(), line.end(), ',') != 7) {
      out.push_back(std::move(line));
      continue;
    }
    const std::vector<std::string> parts = split_fields(line, ',');
    std::vector<CodePoint> cps;
    // A single digit is left alone; splitting needs at least two characters.
    bool replace = parts.size() == 8 && utf8_to_code_points(parts[0], &cps) && cps.size() >= 2;
    if (replace) {
      bool counting = false;
      for (CodePoint c : cps) {
        if (index_of_code_point(kDigitsAndDashes, c) < 0) {
          replace = false;
          break;
        }
        counting = counting || index_of_code_point(kCountingDigits, c) >= 0;
      }
      replace = replace && counting;
    }
    if (!replace) {
      out.push_back(std::move(line));
      continue;
    }
    // ５−３ becomes three lines: ５ read ゴ with 1 mora, the dash as a pause, and ３ read サン with 2
    // morae.
    for (CodePoint c : cps) {
      const std::string s = code_point_to_utf8(c);
      if (index_of_code_point(kDashes, c) >= 0) {
        // Written with 12 fields like a dictionary word, so the dash comes with its reading 、 and
        // 0 morae.
        out.push_back(s + ",記号,一般,*,*,*,*," + s + ",、,、,0/0,*");
        continue;
      }
      // The position in each list is the digit's value; 零 is handled apart because 〇 already holds
      // place 0. The check above let through just digits and dashes, and dashes are done, so d
      // ends up from 0 to 9.
      int d = index_of_code_point("０１２３４５６７８９", c);
      if (d < 0) d = s == "零" ? 0 : index_of_code_point("〇一二三四五六七八九", c);
      out.push_back(s + ",名詞,数,*,*,*,*," + s + "," + kDigitReadings[d] + "," + kDigitReadings[d] +
                    ",0/" + std::to_string(kDigitMoraCounts[d]) + ",C3");
    }
  }
  return out;
}

std::vector<JaWordRow> bound_long_rows(const std::vector<JaWordRow>& rows) {
  std::vector<JaWordRow> out;
  out.reserve(rows.size());
  for (const JaWordRow& r : rows) {
    if (too_long(r)) {
      split_long_row(r, &out);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// With no lines, njd is not touched. On false, rows is left empty, because it is filled only after
// the last step.
bool build_word_rows(NJD* njd, std::vector<std::string> lines, std::vector<JaWordRow>* rows) {
  rows->clear();
  if (lines.empty()) return true;

  // Digits are split before the pronunciation step, so each one already has its own reading there.
  replace_with_lines(njd, split_digit_runs(std::move(lines)));
  njd_set_pronunciation(njd);
  std::vector<JaWordRow> current = njd_to_rows(njd);
  bool bounded = false;
  // Checked after the pronunciation step, since the readings it sets count towards the limit too.
  for (const JaWordRow& r : current) bounded = bounded || too_long(r);
  if (bounded) current = bound_long_rows(current);

  if (!current.empty()) apply_word_rules(&current);

  std::vector<JaWordRow> spaced;
  spaced.reserve(current.size());
  bool boundary_made = false;
  for (std::size_t i = 0; i < current.size(); ++i) {
    JaWordRow& r = current[i];
    // Rows are moved on as they go; the one before r is the last appended.
    const bool after_numeral = i > 0 && spaced.back().pos_group1 == "数";
    // Chain flag 0 on a numeral after a numeral is what remove_spaces leaves where a space was.
    // The extra row keeps the two from being neighbours when njd_set_digit runs, so １, space, ２ is
    // not read as twelve.
    if (after_numeral && r.pos_group1 == "数" && r.chain_flag == 0) {
      JaWordRow b = r;
      b.surface.clear();
      b.orig.clear();
      b.read = "*";
      b.pron = kSpaceBoundary;
      b.pos_group1 = "一般";
      // The digit step works on pos_group1, so the mark that finds this row again sits in
      // pos_group3.
      b.pos_group3 = kSpaceBoundary;
      b.chain_rule = "*";
      b.acc = 0;
      b.mora_size = 0;
      spaced.push_back(std::move(b));
      boundary_made = true;
    }
    spaced.push_back(std::move(r));
  }

  NJD_refresh(njd);
  if (!rows_to_njd(njd, spaced)) return false;
  njd_set_digit(njd);

  // The boundary rows have done their work and come out before the accent steps, which would
  // otherwise treat them as words.
  if (boundary_made) {
    std::vector<JaWordRow> digits = njd_to_rows(njd);
    std::vector<JaWordRow> kept;
    kept.reserve(digits.size());
    bool dropped = false;
    for (JaWordRow& r : digits) {
      if (r.pos_group3 == kSpaceBoundary) {
        dropped = true;
        continue;
      }
      JaWordRow k = std::move(r);
      if (dropped) {
        // The first word after a boundary starts a new phrase with flag 0, unless it is a large
        // unit after 十, 百 or 千: 十, space, 万 gets flag 1 and stays one number. An empty kept has
        // nothing to join to.
        const bool joins = !kept.empty() &&
                           (kept.back().surface == "十" || kept.back().surface == "百" ||
                            kept.back().surface == "千") &&
                           (k.surface == "万" || k.surface == "億" || k.surface == "兆" ||
                            k.surface == "京");
        k.chain_flag = joins ? 1 : 0;
        // Cleared so that later words keep the flag the digit step left them.
        dropped = false;
      }
      kept.push_back(std::move(k));
    }
    NJD_refresh(njd);
    if (!rows_to_njd(njd, kept)) return false;
  }

  // Phrases come first, because the accent type is worked out over the words chained into each
  // phrase.
  njd_set_accent_phrase(njd);
  njd_set_accent_type(njd);
  njd_set_unvoiced_vowel(njd);
  njd_set_long_vowel(njd);
  *rows = njd_to_rows(njd);
  return true;
}

}  // namespace qvn::ja
