// The analysis step: one parse, and a second one with word boundaries forced
// through runs of kanji numerals that the first parse glued together.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "mecab.h"

namespace qvn::ja {

bool is_kanji_numeral(const char* sentence, std::size_t size, std::size_t offset, bool digits_only);

// True when the word's surface begins with a kanji of the numeral readings
// and its pronunciation field begins with that kanji's reading.
bool has_numeral_reading(std::string_view surface, const char* feature);

// A word of the first parse, as the offset filter sees it.
struct ParsedWord {
  std::size_t begin = 0;
  std::size_t length = 0;
  bool from_user_dictionary = false;
  std::string_view feature;
};

// Keeps the sorted offsets that the words' dictionary origin allows.
std::vector<std::size_t> filter_offsets(const char* sentence, std::size_t size,
                                        const std::vector<std::size_t>& sorted_offsets,
                                        const std::vector<ParsedWord>& words);

bool parse_with_numeral_boundaries(MeCab::Tagger* tagger, MeCab::Lattice* lattice, const char* sentence);

// OpenJTalk's Mecab_analysis with the numeral re-parse; 1 on success.
int analyze(Mecab* m, const char* sentence);

}  // namespace qvn::ja
