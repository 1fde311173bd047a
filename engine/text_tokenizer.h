// Text to token ids through base.bin's own tokenizer, then the ideograph
// rewrite that lets the speech model see Chinese, Japanese and Korean
// characters one per token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct llama_vocab;

using CjkSplitTable = std::unordered_map<int32_t, std::vector<int32_t>>;
using CjkPrefixTable = std::unordered_map<int32_t, std::array<int32_t, 2>>;
using CjkTokenSet = std::unordered_set<int32_t>;

std::string codepoint_to_utf8(uint32_t cp);

// Fills the three tables from the vocabulary (they are cleared first).
void build_cjk_tables(const llama_vocab * vocab, CjkSplitTable & split, CjkPrefixTable & prefix,
                      CjkTokenSet & tokens);

std::vector<int32_t> apply_cjk_tables(const CjkSplitTable & split, const CjkPrefixTable & prefix,
                                      const CjkTokenSet & tokens, const std::vector<int32_t> & ids);

// libllama's tokenizer with its two-call sizing. On failure returns false and
// leaves the reason in error.
bool tokenize_with_vocab(const llama_vocab * vocab, const std::string & text, bool add_special,
                         bool parse_special, std::vector<int32_t> & out, std::string & error);

// The value of "tokenizer.ggml.model" when the file opens and holds it as a string.
bool read_tokenizer_model(const std::string & path, std::string & model);
