/*
 * Turns text into token ids with libllama and rewrites ideograph tokens into single characters.
 * build_cjk_tables scans a vocabulary once and fills three tables; apply_cjk_tables then works
 * from those alone, so the ids passed to it must come from the same vocabulary.
 * tokenize_with_vocab produces the raw ids and does not apply the rewrite itself.
 * read_tokenizer_model only looks at the file's metadata and needs no vocabulary.
 */
#include "text_tokenizer.h"

#include <climits>
#include <memory>

#include "ggml.h"
#include "gguf_metadata.h"
#include "llama.h"

namespace {
constexpr const char kBoundary[] = "\xE2\x96\x81";  // U+2581, the word-boundary mark

// Covers the unified ideographs, extensions A and B and the compatibility block. Kana and Hangul
// lie outside, so a mixed token such as 中の is not treated as ideographs.
bool is_ideograph(uint32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2A6DF);
}

std::string remove_boundaries(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // Near the end of the string compare sees fewer than 3 bytes and reports a difference, so
        // a partial mark is copied as ordinary bytes.
        if (s.compare(i, 3, kBoundary) == 0) {
            i += 3;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Stops for good at the first malformed sequence; what came before stays.
std::vector<uint32_t> decode_utf8_prefix(const std::string & s) {
    std::vector<uint32_t> cps;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = uint8_t(s[i]);
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            len = 1, cp = b;
        } else if (b >= 0xC0 && b <= 0xDF) {
            len = 2, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF7) {
            len = 4, cp = b & 0x07;
        } else {
            // A continuation byte where a character should start, or a byte from 0xF8 up.
            break;
        }
        if (i + len > s.size()) {
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t c = uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds 6 bits. For E4 B8 AD the value goes 0x4, 0x138, 0x4E2D.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            break;
        }
        cps.push_back(cp);
        i += len;
    }
    return cps;
}
}  // namespace

// The reverse of the decoding above: 0x4E2D splits into 0x4, 0x38 and 0x2D and becomes E4 B8 AD.
// Above 0x10FFFF no branch applies and the result is empty, which callers must expect.
std::string codepoint_to_utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(char(cp));
    } else if (cp < 0x800) {
        s.push_back(char(0xC0 | (cp >> 6)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(char(0xE0 | (cp >> 12)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        s.push_back(char(0xF0 | (cp >> 18)));
        s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    }
    return s;
}

// Works in two passes, because a compound may come before its characters in the vocabulary:
// by_text has to be complete before the second pass looks characters up. A null vocabulary leaves
// all three tables empty.
void build_cjk_tables(const llama_vocab * vocab, CjkSplitTable & split, CjkPrefixTable & prefix,
                      CjkTokenSet & tokens) {
    split.clear();
    prefix.clear();
    tokens.clear();
    if (!vocab) {
        return;
    }
    const int32_t n = llama_vocab_n_tokens(vocab);
    std::unordered_map<std::string, int32_t> by_text;
    by_text.max_load_factor(1.0f);
    by_text.reserve(size_t(n > 0 ? n : 0));
    for (int32_t id = 0; id < n; ++id) {
        if (const char * text = llama_vocab_get_text(vocab, id)) {
            by_text.emplace(text, id);  // the lowest id of a shared text wins
        }
    }
    const auto find = [&](const std::string & text) {
        auto it = by_text.find(text);
        return it == by_text.end() ? -1 : it->second;
    };
    // Is -1 when the vocabulary has no token for the bare mark; no prefix entries are made then.
    const int32_t boundary = find(kBoundary);

    for (int32_t id = 0; id < n; ++id) {
        const char * raw = llama_vocab_get_text(vocab, id);
        if (!raw) {
            continue;
        }
        const std::string full(raw);
        const std::vector<uint32_t> cps = decode_utf8_prefix(remove_boundaries(full));
        // Nothing is left when the token is empty, holds only marks or starts with a malformed
        // sequence.
        if (cps.empty()) {
            continue;
        }
        bool all_ideographs = true;
        for (uint32_t cp : cps) {
            all_ideographs = all_ideographs && is_ideograph(cp);
        }
        if (!all_ideographs) {
            continue;
        }
        // Added before the split is tried, so an ideograph compound that cannot be split still
        // counts as an ideograph neighbour in apply_cjk_tables.
        tokens.insert(id);
        if (cps.size() >= 2) {
            std::vector<int32_t> chars;
            chars.reserve(cps.size());
            for (uint32_t cp : cps) {
                const int32_t c = find(codepoint_to_utf8(cp));
                // find gives -1 for a missing text, and id 0 is refused as well. One such
                // character cancels the whole split, so a compound is never replaced by only part
                // of its text.
                if (c <= 0) {
                    chars.clear();
                    break;
                }
                chars.push_back(c);
            }
            if (!chars.empty()) {
                // Must come before the move on the next line, which takes the contents of chars.
                tokens.insert(chars.begin(), chars.end());
                split[id] = std::move(chars);
            }
        } else if (boundary >= 0 && full.compare(0, 3, kBoundary) == 0) {
            // A single ideograph with the mark in front, such as \"▁大\", maps to the mark's id and
            // the id of 大, provided the bare character has a token.
            const int32_t c = find(codepoint_to_utf8(cps[0]));
            if (c > 0) {
                prefix[id] = {boundary, c};
            }
        }
    }
}

// Replaces ids in order and copies those without an entry. A split applies wherever its token
// occurs; a prefix pair applies only when the next id is in tokens, so a marked ideograph at the
// end of the list or before other text stays whole.
std::vector<int32_t> apply_cjk_tables(const CjkSplitTable & split, const CjkPrefixTable & prefix,
                                      const CjkTokenSet & tokens, const std::vector<int32_t> & ids) {
    std::vector<int32_t> out;
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t t = ids[i];
        // The neighbour test in the next branch looks at the original ids, not at what has been
        // written to out, so one rewrite cannot influence another.
        if (auto s = split.find(t); s != split.end()) {
            out.insert(out.end(), s->second.begin(), s->second.end());
        } else if (auto p = prefix.find(t); p != prefix.end() && i + 1 < ids.size() && tokens.count(ids[i + 1])) {
            out.push_back(p->second[0]);
            out.push_back(p->second[1]);
        } else {
            out.push_back(t);
        }
    }
    return out;
}

bool tokenize_with_vocab(const llama_vocab * vocab, const std::string & text, bool add_special,
                         bool parse_special, std::vector<int32_t> & out, std::string & error) {
    out.clear();
    // libllama takes the length as a 32-bit count.
    if (text.size() > size_t(INT32_MAX) - 8) {
        error = "llama_tokenize failed";
        return false;
    }
    // Room for one token per byte plus a few extra, which usually makes one call enough. The limit
    // checked above keeps this size within INT32_MAX for the casts below.
    std::vector<llama_token> ids(text.size() + 8, 0);
    int32_t n = llama_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()),
                               add_special, parse_special);
    // Has to be tested before the general negative case, because -n would overflow for this value.
    if (n == INT32_MIN) {
        error = "text tokenization overflowed int32_t token count";
        return false;
    }
    // A negative result is minus the number of tokens needed: -20 means a buffer of 20, and the
    // second call gets exactly that size.
    if (n < 0) {
        ids.assign(size_t(-n), 0);
        n = llama_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()),
                           add_special, parse_special);
        if (n < 0) {
            error = "llama_tokenize failed";
            return false;
        }
    }
    ids.resize(size_t(n));
    // Reached only on success, so after a failure out stays empty from the clear at the top.
    out.assign(ids.begin(), ids.end());
    return true;
}

bool read_tokenizer_model(const std::string & path, std::string & model) {
    GgufMetadata meta;
    if (!meta.open(path)) {
        return false;
    }
    const int64_t k = gguf_find_key(meta.gguf.get(), "tokenizer.ggml.model");
    // The type is checked first because gguf_get_val_str aborts on a value of another type. On
    // either failure model keeps its old contents.
    if (k < 0 || gguf_get_kv_type(meta.gguf.get(), k) != GGUF_TYPE_STRING) {
        return false;
    }
    model = gguf_get_val_str(meta.gguf.get(), k);
    return true;
}
