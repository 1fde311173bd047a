// The reader's own reading, accent and chain rules over neighbouring words,
// applied before OpenJTalk's numeral and accent steps see them.
#pragma once

#include <vector>

#include "word_rows.h"

namespace qvn::ja {

void apply_zero_rule(std::vector<JaWordRow>* rows);
void apply_pair_rules(std::vector<JaWordRow>* rows);
void apply_filler_rule(std::vector<JaWordRow>* rows);

// The three stages in order.
void apply_word_rules(std::vector<JaWordRow>* rows);

}  // namespace qvn::ja
