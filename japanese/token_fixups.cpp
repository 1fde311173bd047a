/*
 * Looks code points up in two sorted tables and rewrites comma-separated feature lines.
 * split_exclamations uses both lookups: one to refuse runs that hold letters or numbers, the other
 * to give each symbol its own features. remove_spaces walks the lines in order and carries two
 * flags from line to line, so it needs the whole sentence in its original order.
 */
#include "token_fixups.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qvn::ja {

// Must stay sorted by low with no overlaps, because is_word_character does a binary search on it.
const CodePointRange kWordCharacterRanges[747] = {
#include "word_character_ranges.inc"
};

// Must stay sorted by code_point for the binary search in symbol_feature.
const SymbolFeature kSymbolFeatures[88] = {
#include "symbol_features.inc"
};

namespace {

constexpr std::size_t kUnknownWordParts = 8;
constexpr std::size_t kDictionaryWordParts = 12;
constexpr CodePoint kFullWidthExclamation = 0xFF01;
constexpr CodePoint kFullWidthQuestion = 0xFF1F;

// Its first field is "名詞" and its second "数", without splitting the line.
bool is_numeral_line(std::string_view line) {
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos) return false;
  // The field has to end right after 数, at a comma or the end of the line, so a longer name that
  // starts with 数 does not match.
  return line.substr(first + 1).starts_with("名詞,数") &&
         (line.size() == first + 1 + std::strlen("名詞,数") || line[first + 1 + std::strlen("名詞,数")] == ',');
}

}  // namespace

bool is_word_character(CodePoint cp) {
  const auto* end = std::end(kWordCharacterRanges);
  const auto* it = std::upper_bound(std::begin(kWordCharacterRanges), end, cp,
                                    [](CodePoint v, const CodePointRange& r) { return v < r.low; });
  // upper_bound finds the first range that starts above cp, so just the range before it can hold
  // cp. At the beginning there is none.
  if (it == std::begin(kWordCharacterRanges)) return false;
  --it;
  return cp <= it->high;
}

const char* symbol_feature(CodePoint cp) {
  const auto* end = std::end(kSymbolFeatures);
  const auto* it = std::lower_bound(std::begin(kSymbolFeatures), end, cp,
                                    [](const SymbolFeature& s, CodePoint v) { return s.code_point < v; });
  return it != end && it->code_point == cp ? it->feature : nullptr;
}

void split_exclamations(const std::string& line, std::vector<std::string>* out) {
  // Most lines are dictionary words of 12 parts: leave them without splitting.
  if (std::count(line.begin(), line.end(), ',') != kUnknownWordParts - 1) {
    out->push_back(line);
    return;
  }
  const std::vector<std::string> parts = split_fields(line, ',');
  std::vector<CodePoint> cps;
  // The run is split only if it decodes to two or more characters, none of them a letter or
  // number, and one is a full-width mark; ASCII marks do not count.
  if (parts.size() != kUnknownWordParts || !utf8_to_code_points(parts[0], &cps) || cps.size() < 2 ||
      std::any_of(cps.begin(), cps.end(), is_word_character) ||
      std::none_of(cps.begin(), cps.end(),
                   [](CodePoint c) { return c == kFullWidthExclamation || c == kFullWidthQuestion; })) {
    out->push_back(line);
    return;
  }
  // Everything after the surface. Characters missing from the symbol table inherit these fields
  // from the run.
  const std::string own_fields = join_fields(parts, ",", 1);
  for (CodePoint c : cps) {
    const char* feature = symbol_feature(c);
    out->push_back(code_point_to_utf8(c) + "," + (feature ? std::string(feature) : own_fields));
  }
}

std::vector<std::string> remove_spaces(std::vector<std::string> lines) {
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  bool gap = false;
  bool last_numeral = false;
  for (std::string& line : lines) {
    if (line.find("記号,空白") != std::string::npos) {
      // last_numeral is left alone here, so several spaces in a row still count as one gap.
      gap = last_numeral;
      continue;
    }
    const bool numeral = is_numeral_line(line);
    std::vector<std::string> parts;
    // Otherwise parts stays empty and the line passes through unchanged below.
    if (numeral && gap) parts = split_fields(line, ',');
    if (parts.size() >= kDictionaryWordParts) {
      if (parts.size() == kDictionaryWordParts) {
        // Twelve parts end at index 11, so the flag is added as the thirteenth; a longer line has
        // that field overwritten.
        parts.emplace_back("0");
      } else {
        parts[12] = "0";
      }
      kept.push_back(join_fields(parts, ",", 0));
    } else {
      kept.push_back(std::move(line));
    }
    last_numeral = numeral;
    gap = false;
  }
  return kept;
}

}  // namespace qvn::ja
