#include "word_rules.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "text_utils.h"

namespace qvn::ja {

namespace {

constexpr std::string_view kDigits = "０１２３４５６７８９〇零一二三四五六七八九";
constexpr std::string_view kDashes = "−－ー‐‑‒–—-";
constexpr std::string_view kDashesAndComma = "−－ー‐‑‒–—-，";

bool within(std::string_view surface, std::string_view chars) {
  return chars.find(surface) != std::string_view::npos;
}

bool one_of(const std::string& s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

bool is_digit_row(const JaWordRow& r) {
  if (r.surface.empty() || r.surface.size() > 4) return false;
  std::vector<CodePoint> cps;
  return utf8_to_code_points(r.surface, &cps) && cps.size() == 1 && within(r.surface, kDigits);
}

bool holds_range(const std::string& s, CodePoint low, CodePoint high) {
  std::vector<CodePoint> cps;
  if (!utf8_to_code_points(s, &cps)) return false;
  for (CodePoint c : cps) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

// Morae of the run of nouns that ends just before row i.
int noun_morae_before(const std::vector<JaWordRow>& rows, std::size_t i) {
  int sum = 0;
  for (std::size_t j = i; j-- > 0;) {
    if (rows[j].pos != "名詞") break;
    sum += rows[j].mora_size;
    if (rows[j].chain_flag == 0) break;
  }
  return sum;
}

std::string rule_r1_chain(const std::string& old_rule) {
  std::string rule = "助動詞%F1/";
  bool first = true;
  for (const std::string& part : split_fields(old_rule, '/')) {
    if (part.rfind("助動詞%", 0) == 0) continue;
    if (!first) rule += "/";
    rule += part;
    first = false;
  }
  return rule;
}

std::string rule_r4_chain(const std::string& old_rule) {
  std::vector<std::string> parts = split_fields(old_rule, '/');
  for (std::string& part : parts) {
    if (part.rfind("動詞%", 0) == 0) part = "動詞%F1";
  }
  return join_fields(parts, "/", 0);
}

}  // namespace

void apply_zero_rule(std::vector<JaWordRow>* rows_ptr) {
  std::vector<JaWordRow>& rows = *rows_ptr;
  const std::size_t n = rows.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_digit_row(rows[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_digit_row(rows[end])) ++end;
    if (end - i >= 2) {
      bool numeric = false;
      for (std::size_t k = i; k < end; ++k) numeric = numeric || rows[k].surface != "〇";
      if (!numeric && end < n && rows[end].pos_group2 == "助数詞") numeric = true;
      if (!numeric && end + 1 < n && within(rows[end].surface, kDashes) &&
          within(rows[end + 1].surface, kDigits)) {
        numeric = true;
      }
      if (!numeric && i >= 2 && within(rows[i - 1].surface, kDashesAndComma) &&
          within(rows[i - 2].surface, kDigits)) {
        numeric = true;
      }
      if (numeric) {
        for (std::size_t k = i; k < end; ++k) {
          JaWordRow& r = rows[k];
          if (r.surface != "〇") continue;
          r.pos = "名詞";
          r.pos_group1 = "数";
          r.pron = "ゼロ";
          r.read = "ゼロ";
          r.mora_size = 2;
        }
      }
    }
    i = end;
  }
}

void apply_pair_rules(std::vector<JaWordRow>* rows_ptr) {
  std::vector<JaWordRow>& rows = *rows_ptr;
  const std::size_t n = rows.size();
  for (std::size_t i = 1; i < n; ++i) {
    JaWordRow& P = rows[i - 1];
    JaWordRow& C = rows[i];
    JaWordRow* N = i + 1 < n ? &rows[i + 1] : nullptr;
    JaWordRow* N2 = i + 2 < n ? &rows[i + 2] : nullptr;

    // の or と after ない chains to the auxiliary flatly.
    if (P.pos == "助動詞" && P.orig == "ない" &&
        (C.pos == "助詞" || (C.pos == "名詞" && C.pos_group1 == "非自立")) &&
        one_of(C.orig, {"の", "と"})) {
      C.chain_rule = rule_r1_chain(C.chain_rule);
    }
    // 放っ before て おく or とく loses its accent.
    if (P.surface == "放っ" && ((C.surface == "て" && N && N->orig == "おく" && N->pos == "動詞") ||
                                (C.orig == "とく" && C.pos == "動詞"))) {
      P.acc = 0;
    }
    // The volitional う after a verb takes the verb's accent, unless と する or と 思う follows a flat verb.
    if (P.pos == "動詞" && P.cform == "未然ウ接続" && C.pos == "助動詞" && C.orig == "う") {
      const bool exception = P.acc == 0 && N && N->surface == "と" && N2 &&
                             one_of(N2->orig, {"する", "思う"});
      if (!exception) C.chain_rule = "動詞%F4@0/特殊助動詞%F2@0";
    }
    // A causative after a flat verb stays flat, and so does ない after it.
    if (P.pos == "動詞" && P.pos_group1 == "自立" && P.acc == 0 && C.pos == "動詞" &&
        C.pos_group1 == "接尾" && one_of(C.orig, {"させる", "せる"}) && N && N->pos == "助動詞" &&
        N->orig == "ない") {
      C.acc = 0;
      N->chain_rule = rule_r4_chain(N->chain_rule);
    }
    // A plain causative after a flat verb stays flat.
    if (P.pos == "動詞" && P.pos_group1 == "自立" && P.acc == 0 && C.pos == "動詞" &&
        C.pos_group1 == "接尾" && one_of(C.orig, {"させる", "せる"}) && C.cform == "基本形") {
      C.acc = 0;
    }
    // 湖 after three or more morae of nouns joins them as a compound.
    if (P.pos == "名詞" && C.surface == "湖" && C.pron == "ミズウミ" && noun_morae_before(rows, i) >= 3) {
      C.chain_rule = "C3";
    }
    // 不足 after a noun is read ブソク.
    if (P.pos == "名詞" && C.surface == "不足" && C.pron == "フソク") {
      C.read = "ブソク";
      C.pron = "ブソク";
    }
    // 球 after a word of kanji and hiragana is read ダマ.
    if (C.surface == "球" && C.pos == "名詞" && C.pos_group1 == "接尾" && C.pron == "キュー" &&
        holds_range(P.surface, 0x4E00, 0x9FFF) && holds_range(P.surface, 0x3041, 0x3096)) {
      C.read = "ダマ";
      C.pron = "ダマ";
      C.acc = 1;
      C.mora_size = 2;
      C.chain_rule = "C4";
    }
    // A する verb joins the word before it.
    if ((one_of(P.pos_group1, {"格助詞", "サ変接続", "接続助詞"}) ||
         (P.pos == "名詞" && P.pos_group1 == "一般") || P.pos == "副詞") &&
        C.ctype == "サ変・スル") {
      C.chain_flag = 1;
    }
    // A noun after the prefix お, 御 or ご.
    if (one_of(P.surface, {"お", "御", "ご"}) && P.chain_rule == "P1") {
      if (C.acc == 0 || C.acc == C.mora_size) {
        C.chain_rule = "C4";
        C.acc = 0;
      } else {
        C.chain_rule = "C1";
      }
    }
    // A verb after a verb.
    if (P.pos == "動詞" && C.pos == "動詞") C.chain_rule = C.acc == 0 ? "C4" : "C1";
    // A continuative form ending high drops its accent by one mora.
    if (one_of(P.cform, {"連用形", "連用タ接続", "連用テ接続", "連用ゴザイ接続"}) &&
        P.acc == P.mora_size && P.mora_size >= 2) {
      P.acc -= 1;
    }
    // た after a passive, causative or ちゃう.
    if (one_of(P.orig, {"れる", "られる", "せる", "させる", "ちゃう"}) && C.surface == "た") {
      C.chain_rule = "F2@1";
    }
    // なる or する after an adjective joins it.
    if (P.pos == "形容詞" && one_of(C.orig, {"なる", "する"})) C.chain_flag = 1;
  }
}

void apply_filler_rule(std::vector<JaWordRow>* rows_ptr) {
  std::vector<JaWordRow>& rows = *rows_ptr;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].pos != "フィラー") continue;
    rows[j].chain_flag = 0;
    if (j + 1 < rows.size() && rows[j + 1].pos == "名詞") rows[j + 1].chain_flag = 0;
  }
}

void apply_word_rules(std::vector<JaWordRow>* rows) {
  if (rows->empty()) return;
  apply_zero_rule(rows);
  if (rows->size() >= 2) apply_pair_rules(rows);
  apply_filler_rule(rows);
}

}  // namespace qvn::ja
