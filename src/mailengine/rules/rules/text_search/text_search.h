// Whether a text contains a phrase, word by word: the "body" conditions of the outgoing
// and the incoming rules ask it of each decoded text part of a message.
#pragma once

#include <string_view>

namespace mailengine::rules::rules::text_search {

// True when consecutive words of text match the words of condText in order. Both sides
// are lowered and cut into words of letters and decimal digits (the phrase keeps "*" in
// its words too). A phrase word may start and/or end with "*": "report*" matches words
// that start with "report", "*port" words that end with "port", "*por*" words holding
// "por", "*" every word. After a word that breaks a partial match the phrase starts over
// with the next text word, so with the phrase "a b" the text "a a b" does not match.
// A text or a phrase without any word gives false. Never fails, keeps no state.
bool Match(std::string_view text, std::string_view condText);

}  // namespace mailengine::rules::rules::text_search
