/*
 * Runs OpenJTalk's own steps in their plain order and writes the nodes in the reader's row format,
 * so that both outputs can be compared as strings. The dictionary is loaded once in the
 * constructor; a read builds a fresh NJD but reuses the Mecab and refreshes it at the end. Callers
 * check ok() first, since read does not look at loaded_.
 */
#include "oracle.h"

#include <vector>

extern "C" {
#include "njd.h"
#include "mecab2njd.h"
#include "njd_set_accent_phrase.h"
#include "njd_set_accent_type.h"
#include "njd_set_digit.h"
#include "njd_set_long_vowel.h"
#include "njd_set_pronunciation.h"
#include "njd_set_unvoiced_vowel.h"
#include "text2mecab.h"
}

namespace qvn::ja::testing {

PlainPipeline::PlainPipeline(const std::string& dictionary_dir) {
  Mecab_initialize(&mecab_);
  loaded_ = Mecab_load(&mecab_, dictionary_dir.c_str()) == TRUE;
}

PlainPipeline::~PlainPipeline() { Mecab_clear(&mecab_); }

std::string PlainPipeline::read(const std::string& text, std::size_t* count) {
  // The front end's own conversion has no bound: give it room for the
  // widest replacement of every byte.
  std::vector<char> converted(text.size() * 4 + 16);
  text2mecab(converted.data(), text.c_str());
  Mecab_analysis(&mecab_, converted.data());
  NJD njd;
  NJD_initialize(&njd);
  mecab2njd(&njd, Mecab_get_feature(&mecab_), Mecab_get_size(&mecab_));
  // The order matters, as the steps edit the same nodes in turn: accent types, for instance, are
  // worked out over the phrases chained just before.
  njd_set_pronunciation(&njd);
  njd_set_digit(&njd);
  njd_set_accent_phrase(&njd);
  njd_set_accent_type(&njd);
  njd_set_unvoiced_vowel(&njd);
  njd_set_long_vowel(&njd);
  std::string out;
  std::size_t rows = 0;
  for (NJDNode* n = njd.head; n; n = n->next, ++rows) {
    for (const char* f : {NJDNode_get_string(n), NJDNode_get_pron(n), NJDNode_get_read(n),
                          NJDNode_get_pos(n), NJDNode_get_pos_group1(n), NJDNode_get_pos_group2(n),
                          NJDNode_get_pos_group3(n)}) {
      // A null field becomes "*", which keeps the row at ten fields.
      out += f ? f : "*";
      out += '\t';
    }
    out += std::to_string(NJDNode_get_acc(n)) + '\t' + std::to_string(NJDNode_get_mora_size(n)) + '\t' +
           std::to_string(NJDNode_get_chain_flag(n)) + '\n';
  }
  NJD_clear(&njd);
  Mecab_refresh(&mecab_);
  if (count) *count = rows;
  return out;
}

}  // namespace qvn::ja::testing
