// Folds of a person's name for telling whether one name holds another,
// however its letters are cased, marked or written (compatibility forms).
// Each starts from core::fold_name and then maps code point by code point,
// so a name held in another stays held in every fold:
//
//   fold_name_exact("Strauß") == U"strauss"   (marks kept: "é" reads "e" U+0301)
//   fold_name_loose("ZOÉ") == U"zoe"          (marks dropped, base letters)
//   name_search_key("Töm LEE") == "tom lee"   (held under either fold -> held here)
#pragma once
#include <string>
#include <string_view>

namespace korvana::core {

// core::fold_name, then combining marks dropped and each Latin, Greek and
// Cyrillic letter read as its lower-case base letter ("É" and "e\u0301"
// both read "e"). Invalid UTF-8 bytes are dropped.
std::u32string fold_name_loose(std::string_view s);

// core::fold_name, then each letter's compatibility form, full case
// folding and canonical decomposition, marks kept ("É" and "e\u0301" read
// "e\u0301", "STRAUSS" and "Strauß" read "strauss"). Invalid UTF-8 bytes
// are dropped.
std::u32string fold_name_exact(std::string_view s);

// The key a stored name is searched by (UTF-8): the exact fold with its
// marks then dropped and its letters read as base letters. Whenever one
// name holds another under fold_name_exact or fold_name_loose, its key
// holds the other's key, so a search of stored keys misses none of them.
std::string name_search_key(std::string_view s);

// The key of one code point of core::fold_name's output.
std::u32string name_search_key_of(char32_t cp);

}  // namespace korvana::core
