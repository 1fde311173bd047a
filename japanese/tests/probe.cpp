// Prints the reader's rows and the plain pipeline's rows for each argument
// (or each line of a UTF-8 file given with -f), for looking at sentences;
// -a first compares the analysis with and without the numeral re-parse.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "input_conversion.h"
#include "numeral_reparse.h"
#include "oracle.h"
#include "reader_api.h"

using namespace qvn::ja::testing;

int main(int argc, char** argv) {
  ReaderApi api;
  std::string why;
  if (!api.load(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  char err[256] = "";
  void* h = api.open(dictionary_folder().c_str(), err, sizeof err);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", err);
    return 1;
  }
  PlainPipeline plain(dictionary_folder());
  std::vector<std::string> texts;
  // -a prints the analysis with and without the numeral re-parse instead.
  const bool analysis = argc >= 2 && std::string(argv[1]) == "-a";
  if (analysis) {
    ++argv;
    --argc;
  }
  if (argc == 3 && std::string(argv[1]) == "-f") {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) texts.push_back(line);
  } else {
    for (int i = 1; i < argc; ++i) texts.push_back(argv[i]);
  }
  for (const std::string& t : texts) {
    if (analysis) {
      std::vector<char> converted(16384);
      qvn::ja::text2mecab(converted.data(), converted.size(), t.c_str());
      for (bool reparse : {false, true}) {
        Mecab* m = plain.mecab();
        if (reparse) {
          qvn::ja::analyze(m, converted.data());
        } else {
          Mecab_analysis(m, converted.data());
        }
        std::printf("%s %s:", reparse ? "reparsed" : "plain   ", t.c_str());
        for (int i = 0; i < Mecab_get_size(m); ++i) std::printf(" [%s]", Mecab_get_feature(m)[i]);
        std::printf("\n");
        Mecab_refresh(m);
      }
      continue;
    }
    std::string mine;
    const bool ok = api.read_text(h, t, &mine);
    const std::string theirs = plain.read(t);
    std::printf("== %s\n-- reader%s\n%s-- plain%s\n%s", t.c_str(), ok ? "" : " FAILED", mine.c_str(),
                mine == theirs ? " (same)" : "", mine == theirs ? "" : theirs.c_str());
  }
  api.close(h);
  return 0;
}
