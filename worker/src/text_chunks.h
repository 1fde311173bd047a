// Request text to engine chunks: white space collapsed, sentences split, whole
// sentences packed greedily. Lengths are code points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Without leading and trailing space, tab, line feed and carriage return bytes.
std::string trim_whitespace(std::string_view text);

// Never fails: a byte that does not start a sequence that fits becomes U+FFFD.
std::u32string utf8_to_utf32(std::string_view text);
std::string utf32_to_utf8(std::u32string_view text);

bool is_collapsible_space(char32_t c);

// Every run of white space becomes one U+0020; none at either end.
std::u32string collapse_whitespace(std::string_view text);

std::vector<std::u32string> split_sentences(std::u32string_view text);

// Chunks of at most max_chunk_chars code points, except a longer sentence,
// which stands alone. Joined sentences are separated by one U+0020.
std::vector<std::string> pack_chunks(const std::vector<std::u32string>& sentences, size_t max_chunk_chars);

}  // namespace qvn
