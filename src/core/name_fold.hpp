#pragma once

// The two folds names are compared under, wherever a name typed by a person
// is matched against stored names or text. Both start from fold_name (format
// characters dropped, full-width ASCII and the ideographic space narrowed,
// trimmed), decode UTF-8 (invalid bytes dropped) and read every space as one
// U+0020 (runs of spaces as one, none at either end).
//
// fold_name_exact: each character's compatibility form and full case folding,
// marks kept and apart ("É" and "e\u0301" read "e\u0301", "Strauß" and
// "STRAUSS" "strauss", "ΝΙΚΟΣ" and "Νικος" "νικοσ", "w5²" "w52", "Ⅻ" "xii",
// "ﬁ" "fi", "⑴" "(1)", "㈠" "(一)", "𝐓" "t"), so a letter with a mark never
// reads as the letter without it.
//
// fold_name_loose: the exact fold with every combining mark of any script
// dropped ("Töm" reads "tom", "مُحَمَّد" "محمد", "דָּוִד" "דוד", "パ" "ハ"):
// the wider net, for finding every stored name that may be the one meant.
// Stored names and the text searched for them must be folded by the same
// function as the name looked for.

#include <string>
#include <string_view>

namespace korvana::core {

std::string fold_name_loose(std::string_view s);
std::u32string fold_name_loose_cps(std::string_view s);

std::string fold_name_exact(std::string_view s);
std::u32string fold_name_exact_cps(std::string_view s);

// The key a stored name is searched by: the loose fold ("Töm LEE" and
// "TO\u0308M Lee" read "tom lee"). The loose fold of a text is its exact
// fold with the marks dropped (then blanks run together and trimmed again),
// so whenever one name holds another under fold_name_exact or
// fold_name_loose, its key holds the other's key, and a search of stored
// keys misses none of them.
std::string name_search_key(std::string_view s);

// Names the fold name_search_key reads by; a change of the fold takes a new
// name. A database file that has not recorded this name has its stored keys
// written again at start.
inline constexpr std::string_view kNameSearchKeyFold = "name_search_key_fold_1";
// Recorded once a file's names stored as JSON text under the key of no
// name ("") have the key of their text.
inline constexpr std::string_view kNameSearchKeyNonTextNames = "name_search_key_non_text_names";

// The loose fold of one code point as fold_name_loose maps it, before blanks
// run together or are trimmed (a mark alone reads as nothing).
std::u32string name_search_key_of(char32_t cp);

}  // namespace korvana::core
