// Fix-ups between the analyser and the word rows: runs of marks split into
// single symbols, and spaces dropped without joining the numbers they parted.
#pragma once

#include <string>
#include <vector>

#include "text_utils.h"

namespace qvn::ja {

struct CodePointRange {
  CodePoint low;
  CodePoint high;
};
extern const CodePointRange kWordCharacterRanges[747];

struct SymbolFeature {
  CodePoint code_point;
  const char* feature;
};
extern const SymbolFeature kSymbolFeatures[88];

// A letter or number of Unicode 15.0.
bool is_word_character(CodePoint cp);

// The feature string of a known symbol, or nullptr.
const char* symbol_feature(CodePoint cp);

// Appends the line, or one line per character when it is an unknown run of
// symbols holding an exclamation or question mark.
void split_exclamations(const std::string& line, std::vector<std::string>* out);

// Drops space words; a numeral that followed a numeral across them gets the
// chain flag field "0".
std::vector<std::string> remove_spaces(std::vector<std::string> lines);

}  // namespace qvn::ja
