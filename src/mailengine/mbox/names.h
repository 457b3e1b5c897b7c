// Folder names inside the engine: normalisation, the name rule, and splitting at the
// hierarchy separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailengine::mbox {

// Every character of sep trimmed from both ends; a first element "inbox" (any case)
// written "INBOX"; other elements keep their case.
std::string NormalizeName(std::string_view name, std::string_view sep);
// The name rule of every path: not empty, no "/", NUL, control character or "|" (unless it
// is the separator), and no element empty, "." or "..". Folder names reach file paths and
// settings keys in the storages.
bool ValidName(std::string_view name, std::string_view sep);
// What breaks the name rule, as a reply tells the client ("Name has ..."); empty when the
// name keeps it.
std::string NameFault(std::string_view name, std::string_view sep);
std::vector<std::string> SplitName(std::string_view name, std::string_view sep);
// The first n elements joined by sep.
std::string JoinName(const std::vector<std::string>& parts, size_t n, std::string_view sep);

}  // namespace mailengine::mbox
