#include "locales/lint.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "locales/message_syntax.h"

namespace wrenmoor::locales {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxKeyLength = 74;
constexpr std::string_view kLocaleMember = "@@locale";

// Names of the locales namespace that an accessor must not take.
const std::unordered_set<std::string_view> kReservedAccessors = {"Messages",        "Arg",
                                                                 "NamedArg",        "Catalog",
                                                                 "CatalogFileData", "CurrentLocale",
                                                                 "SetLocale",       "SetSystemLanguages",
                                                                 "SystemLanguages", "EnvironmentLanguages",
                                                                 "Registered",      "MessageKeys",
                                                                 "LanguageName",    "EmbeddedCatalogFiles",
                                                                 "LintCatalogs",    "SourceKeys",
                                                                 "AccessorName",    "KeyFamily",
                                                                 "ParseMessage",    "ArgumentNames",
                                                                 "PluralUses"};

bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiAlnum(char c) { return IsAsciiLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool WellFormedKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength || !IsAsciiLower(key[0])) return false;
  return std::all_of(key.begin(), key.end(), IsAsciiAlnum);
}

bool WellFormedIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsAsciiAlnum(c) || c == '_'; });
}

// A syntactic BCP 47 check: subtags of 1 to 8 ASCII letters or digits
// joined by "-", the first of 2 to 8 letters.
bool WellFormedTag(std::string_view tag) {
  std::size_t index = 0;
  while (true) {
    std::size_t dash = tag.find('-');
    std::string_view sub = tag.substr(0, dash);
    if (sub.empty() || sub.size() > 8 || !std::all_of(sub.begin(), sub.end(), IsAsciiAlnum)) return false;
    if (index == 0 &&
        (sub.size() < 2 || !std::all_of(sub.begin(), sub.end(), [](char c) { return !(c >= '0' && c <= '9'); }))) {
      return false;
    }
    if (dash == std::string_view::npos) return true;
    tag.remove_prefix(dash + 1);
    ++index;
  }
}

// The catalog folder holds exactly these files.
constexpr std::string_view kCatalogFileNames[] = {"en.json", "zh-Hans.json"};

struct FileView {
  std::string name;
  std::string tag;
  Json doc;
  std::vector<std::string> keys;                                               // message keys in order
  std::unordered_map<std::string, std::string> texts;                          // key -> text (string values only)
  std::unordered_map<std::string, std::vector<PlaceholderSpec>> placeholders;  // source only
  std::unordered_set<std::string> declared;                                    // keys with a "placeholders" member
};

// Parses JSON, reporting duplicate members of any object.
bool ParseStrict(std::string_view text, Json& out, std::vector<std::string>& duplicates, std::string& error) {
  std::vector<std::set<std::string>> open;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          duplicates.push_back(parsed.get<std::string>());
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out = Json::parse(text.begin(), text.end(), cb);
    return true;
  } catch (const Json::exception& e) {
    error = e.what();
    return false;
  }
}

void ReadMetadata(FileView& f, const std::string& key, const Json& meta, std::vector<std::string>& problems) {
  auto problem = [&](const std::string& what) { problems.push_back(f.name + ": \"@" + key + "\": " + what); };
  if (!meta.is_object()) {
    problem("metadata is not an object");
    return;
  }
  for (const auto& [name, value] : meta.items()) {
    if (name == "description") {
      if (!value.is_string()) problem("\"description\" is not a string");
    } else if (name == "placeholders") {
      if (!value.is_object()) {
        problem("\"placeholders\" is not an object");
        continue;
      }
      f.declared.insert(key);
      auto& list = f.placeholders[key];
      for (const auto& [pname, spec] : value.items()) {
        if (!WellFormedIdentifier(pname)) problem("placeholder name \"" + pname + "\" is not an identifier");
        if (!spec.is_object()) {
          problem("placeholder \"" + pname + "\" is not an object");
          continue;
        }
        std::string type;
        for (const auto& [field, fv] : spec.items()) {
          if (field == "type") {
            if (fv.is_string()) type = fv.get<std::string>();
          } else if (field == "example") {
            if (!fv.is_string()) problem("placeholder \"" + pname + "\": \"example\" is not a string");
          } else {
            problem("placeholder \"" + pname + "\": unknown member \"" + field + "\"");
          }
        }
        if (type != "String" && type != "int" && type != "Object") {
          problem("placeholder \"" + pname + "\": \"type\" must be \"String\", \"int\" or \"Object\"");
        }
        list.push_back(PlaceholderSpec{pname, type});
      }
    } else {
      problem("unknown metadata member \"" + name + "\"");
    }
  }
}

bool LoadFile(const CatalogSource& src, bool is_source, FileView& f, std::vector<std::string>& problems) {
  f.name = src.file_name;
  auto problem = [&](const std::string& what) { problems.push_back(f.name + ": " + what); };
  if (!f.name.ends_with(".json") || !WellFormedTag(f.name.substr(0, f.name.size() - 5))) {
    problem("the file name is not a locale tag followed by \".json\"");
    return false;
  }
  f.tag = f.name.substr(0, f.name.size() - 5);
  std::vector<std::string> duplicates;
  std::string error;
  if (!ParseStrict(src.text, f.doc, duplicates, error)) {
    problem("not valid JSON: " + error);
    return false;
  }
  for (const auto& d : duplicates) problem("duplicate member \"" + d + "\"");
  if (!f.doc.is_object()) {
    problem("not a JSON object");
    return false;
  }
  auto loc = f.doc.find(kLocaleMember);
  if (loc == f.doc.end() || !loc->is_string() || loc->get<std::string>() != f.tag) {
    problem("\"@@locale\" must be the string \"" + f.tag + "\"");
  }
  std::string previous;
  for (const auto& [name, value] : f.doc.items()) {
    if (name.starts_with("@@")) {
      if (name != kLocaleMember) problem("unknown file attribute \"" + name + "\"");
    } else if (name.starts_with("@")) {
      std::string key = name.substr(1);
      if (!is_source) {
        problem("\"" + name + "\": metadata belongs in the source file only");
      } else if (key != previous) {
        problem("\"" + name + "\" does not directly follow the message \"" + key + "\"");
      } else {
        ReadMetadata(f, key, value, problems);
      }
    } else {
      if (!WellFormedKey(name)) {
        problem("key \"" + name + "\" is not lowerCamel ASCII letters and digits of at most 74 characters");
      } else if (kReservedAccessors.contains(AccessorName(name))) {
        problem("key \"" + name + "\" would give an accessor that clashes with the catalog's own names");
      }
      f.keys.push_back(name);
      if (!value.is_string()) {
        problem("key \"" + name + "\": the message is not a string");
      } else {
        f.texts.emplace(name, value.get<std::string>());
      }
    }
    previous = name;
  }
  return true;
}

void CompareKeys(const FileView& src, const FileView& f, std::vector<std::string>& problems) {
  std::unordered_set<std::string> a(src.keys.begin(), src.keys.end()), b(f.keys.begin(), f.keys.end());
  bool same_set = true;
  for (const auto& k : src.keys) {
    if (!b.contains(k)) {
      problems.push_back(f.name + ": key \"" + k + "\" of " + src.name + " is missing");
      same_set = false;
    }
  }
  for (const auto& k : f.keys) {
    if (!a.contains(k)) {
      problems.push_back(f.name + ": key \"" + k + "\" is not in " + src.name);
      same_set = false;
    }
  }
  if (!same_set) return;
  for (std::size_t i = 0; i < src.keys.size() && i < f.keys.size(); ++i) {
    if (src.keys[i] != f.keys[i]) {
      problems.push_back(f.name + ": keys out of order at position " + std::to_string(i + 1) + ": \"" + f.keys[i] +
                         "\" where " + src.name + " has \"" + src.keys[i] + "\"");
      return;
    }
  }
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return "[" + out + "]";
}

void CheckMessages(const FileView& src, const FileView& f, std::vector<std::string>& problems) {
  for (const auto& key : f.keys) {
    auto problem = [&](const std::string& what) { problems.push_back(f.name + ": key \"" + key + "\": " + what); };
    auto text = f.texts.find(key);
    if (text == f.texts.end()) continue;
    auto parsed = ParseMessage(text->second);
    if (!parsed) {
      problem(parsed.error().message());
      continue;
    }
    std::vector<std::string> declared;
    std::unordered_map<std::string, std::string> types;
    if (auto it = src.placeholders.find(key); it != src.placeholders.end()) {
      for (const auto& p : it->second) {
        declared.push_back(p.name);
        types[p.name] = p.type;
      }
    }
    std::vector<std::string> used = ArgumentNames(*parsed);
    if (&f == &src) {
      if (used != declared) {
        if (std::is_permutation(used.begin(), used.end(), declared.begin(), declared.end())) {
          problem("placeholders " + JoinNames(declared) + " are not declared in the order of first use " +
                  JoinNames(used));
        } else {
          problem("the message uses " + JoinNames(used) + " but the metadata declares " + JoinNames(declared));
        }
      }
    } else {
      std::set<std::string> u(used.begin(), used.end()), d(declared.begin(), declared.end());
      if (u != d)
        problem("the message uses " + JoinNames(used) + " but " + src.name + " declares " + JoinNames(declared));
    }
    for (const auto& use : PluralUses(*parsed)) {
      const std::string quoted = "\"" + use.name + "\"";
      if (&f != &src) problem("plural argument " + quoted + ": only " + src.name + " uses plural forms");
      if (use.nested) problem("plural argument " + quoted + " is nested inside another plural argument");
      if (use.name != "count" && use.name != "n") problem("plural argument " + quoted + " is not named count or n");
      if (auto t = types.find(use.name); t != types.end() && t->second != "int") {
        problem("plural argument " + quoted + " is not an \"int\" placeholder");
      }
      for (const auto& s : use.selectors) {
        if (s != "one" && s != "other") problem("plural case \"" + s + "\" is not \"one\" or \"other\"");
      }
      for (const char* needed : {"one", "other"}) {
        if (std::find(use.selectors.begin(), use.selectors.end(), needed) == use.selectors.end()) {
          problem("plural argument \"" + use.name + "\" has no case \"" + needed + "\"");
        }
      }
    }
  }
}

}  // namespace

std::string AccessorName(std::string_view key) {
  std::string out(key);
  if (!out.empty() && IsAsciiLower(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string_view KeyFamily(std::string_view key) {
  std::size_t n = 0;
  while (n < key.size() && (IsAsciiLower(key[n]) || (key[n] >= '0' && key[n] <= '9'))) ++n;
  return key.substr(0, n);
}

std::vector<std::string> LintCatalogs(std::span<const CatalogSource> files, std::string_view source_file) {
  std::vector<std::string> problems;
  for (const auto& file : files) {
    if (std::find(std::begin(kCatalogFileNames), std::end(kCatalogFileNames), file.file_name) ==
        std::end(kCatalogFileNames)) {
      problems.push_back(file.file_name + ": not a catalog file; the catalogs are en.json and zh-Hans.json only");
    }
  }
  for (std::string_view name : kCatalogFileNames) {
    if (name == source_file) continue;  // reported below
    if (std::none_of(files.begin(), files.end(), [&](const CatalogSource& f) { return f.file_name == name; })) {
      problems.push_back(std::string(name) + ": the catalog is missing");
    }
  }
  std::vector<FileView> views(files.size());
  const FileView* src = nullptr;
  std::vector<bool> loaded(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool is_source = files[i].file_name == source_file;
    loaded[i] = LoadFile(files[i], is_source, views[i], problems);
    if (is_source && loaded[i]) src = &views[i];
  }
  if (src == nullptr) {
    problems.push_back(std::string(source_file) + ": the source catalog is missing or unreadable");
    return problems;
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (!loaded[i]) continue;
    if (&views[i] != src) CompareKeys(*src, views[i], problems);
    CheckMessages(*src, views[i], problems);
  }
  return problems;
}

base::Result<std::vector<KeySpec>> SourceKeys(std::string_view source_text) {
  CatalogSource src{"en.json", source_text};
  FileView view;
  std::vector<std::string> problems;
  if (!LoadFile(src, true, view, problems)) {
    return base::Fail(base::Error::New(problems.empty() ? "unreadable source catalog" : problems.front()));
  }
  std::vector<KeySpec> out;
  out.reserve(view.keys.size());
  for (const auto& key : view.keys) {
    KeySpec spec{key, {}};
    if (auto it = view.placeholders.find(key); it != view.placeholders.end()) spec.placeholders = it->second;
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace wrenmoor::locales
