// Tokenizers and small text tools shared by the IMAP and SMTP command-line parsers. Pure
// functions of their arguments, safe from any number of tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailengine::parsers::parser_tools {

// ASCII white space: space, tab, CR, LF, VT, FF.
bool IsSpace(char ch);

// Trims white space at both ends and reduces every run of white space outside double
// quotes to one space; quoted strings keep their bytes exactly.
std::string NormalizeLine(std::string_view line);

// The IMAP tokens of text: words, quoted strings with their outer quotes (escaping
// backslashes removed), parenthesised lists, bracketed items and literal markers as one
// token each. None when the text is blank, a closing bracket has no opener, or a quote
// or bracket is left open.
std::optional<std::vector<std::string>> ImapTokenSplitter(std::string_view text);

// The tokens of an SMTP command line, scanned like C program text: identifiers, numbers,
// quoted strings and character literals as one token each, comments skipped, any other
// character a token of its own.
std::vector<std::string> ByteTokens(std::string_view text);

// text without prefix when it begins with it regardless of case (ASCII letters compared
// without case, every other byte exactly); otherwise text unchanged.
std::string_view TrimPrefixCI(std::string_view text, std::string_view prefix);

// A mailbox-name argument without one pair of surrounding double quotes: a leading quote
// is removed, and then one trailing quote if there is one.
std::string UnquoteMboxName(std::string_view name);

// The flags of an APPEND or STORE flag list that a client may set, one space between them:
// keywords, and the system flags other than \Recent (RFC 3501, section 2.3.2). \Recent,
// "\*" and unknown backslash flags are dropped.
std::string SettableFlags(std::string_view flags);

}  // namespace mailengine::parsers::parser_tools
