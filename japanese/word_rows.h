// Word rows: analysed words as records, moved through OpenJTalk's NJD steps
// with the reader's own rules in between.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include "njd.h"
}

namespace qvn::ja {

struct JaWordRow {
  std::string surface, pos, pos_group1, pos_group2, pos_group3, ctype, cform, orig, read, pron,
      chain_rule;
  int acc = 0;
  int mora_size = 0;
  int chain_flag = -1;
};

std::vector<JaWordRow> njd_to_rows(NJD* njd);

// False when a node cannot be allocated; the list is then emptied.
bool rows_to_njd(NJD* njd, const std::vector<JaWordRow>& rows);

// Unknown runs of digits and dashes, one line per character.
std::vector<std::string> split_digit_runs(std::vector<std::string> lines);

// Cuts rows whose text would overrun the fixed stack buffers of the later
// NJD steps into pieces that keep the same pronunciation.
std::vector<JaWordRow> bound_long_rows(const std::vector<JaWordRow>& rows);

// Fills rows from the kept feature lines; false only when an NJD node
// cannot be allocated. Leaves njd filled for the caller to refresh.
bool build_word_rows(NJD* njd, std::vector<std::string> lines, std::vector<JaWordRow>* rows);

}  // namespace qvn::ja
