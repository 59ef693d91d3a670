// Checks of the catalog files, run by the accessor generator at build time
// and by the tests. The rules:
//  - a file is named after its locale tag and is one flat JSON object
//    without duplicate members, whose "@@locale" member is that tag;
//  - a message key is ASCII letters and digits in lowerCamel case, starting
//    with a lower-case letter, at most 74 characters, and its value is a
//    string in the message syntax (see message_syntax.h);
//  - the source file ("en.json") may follow a message with its metadata
//    member "@<key>": an object with an optional "description" (string) and
//    optional "placeholders" (object: one member per argument, each an object
//    with "type" "String", "int" or "Object" and an optional string
//    "example"); other files carry no metadata;
//  - every file holds the same keys in the same order;
//  - the arguments of the source text are exactly the declared placeholders,
//    declared in the order of their first appearance; every other file's text
//    uses exactly the same argument names;
//  - the catalogs are exactly "en.json" and "zh-Hans.json";
//  - only the source file uses plural arguments: each is an "int"
//    placeholder named "count" or "n", has exactly the cases "one" and
//    "other", and stands outside every other plural argument.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::locales {

struct CatalogSource {
  std::string file_name;  // for example "zh-Hans.json"
  std::string_view text;
};

// Every problem found, one line each ("zh-Hans.json: key \"x\": ..."); empty
// when the files are sound. `source_file` names the file that holds the
// metadata and decides the key order.
std::vector<std::string> LintCatalogs(std::span<const CatalogSource> files, std::string_view source_file = "en.json");

struct PlaceholderSpec {
  std::string name;
  std::string type;  // "String", "int" or "Object"
};

struct KeySpec {
  std::string key;
  std::vector<PlaceholderSpec> placeholders;  // in declaration order
};

// The message keys of a source file in file order with their placeholders.
base::Result<std::vector<KeySpec>> SourceKeys(std::string_view source_text);

// The key's accessor name: the key with its first letter in upper case.
std::string AccessorName(std::string_view key);

// The key's family: its leading run of lower-case letters and digits.
std::string_view KeyFamily(std::string_view key);

}  // namespace wrenmoor::locales
