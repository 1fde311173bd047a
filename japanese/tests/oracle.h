// OpenJTalk's plain text front end (its own input conversion, one parse,
// mecab2njd and the njd_set_* steps), the reference the reader is held to.
#pragma once

#include <string>

#include "mecab.h"

namespace qvn::ja::testing {

class PlainPipeline {
 public:
  explicit PlainPipeline(const std::string& dictionary_dir);
  ~PlainPipeline();
  PlainPipeline(const PlainPipeline&) = delete;
  PlainPipeline& operator=(const PlainPipeline&) = delete;

  bool ok() const { return loaded_; }
  // The analyser, for comparing analysis steps on the same dictionary.
  Mecab* mecab() { return &mecab_; }
  // Rows in the reader's output format; number of rows in *count when given.
  std::string read(const std::string& text, std::size_t* count = nullptr);

 private:
  Mecab mecab_{};
  bool loaded_ = false;
};

}  // namespace qvn::ja::testing
