/*
 * Builds the Markdown text from the parsed API document, the running service's state and the
 * token. ApiBuildLLMs checks these inputs, normalises the addresses with ApiCleanURL, collects the
 * text parts in reading order and joins them with blank lines. The helpers before it each produce
 * one sort of part and keep nothing between calls. What they share is the snippet map of
 * LlmsTexts, filled on first use and read here through Snippet. JSON taken from the document goes
 * out through ApiJSON, so every contract fills a single line of its code block.
 */
#include "gui/apipage/llms.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/embedded.h"
#include "gui/apipage/json.h"
#include "gui/apipage/texts.h"
#include "locales/messages.h"

namespace wrenmoor::gui::apipage {
namespace {

// The reference points into the map of LlmsTexts, which is never freed, so callers may hold it for
// as long as they like. An unknown key is a programming error and stops the program.
const std::string& Snippet(std::string_view key) {
  const auto& texts = LlmsTexts();
  auto it = texts.find(key);
  if (it == texts.end()) {
    std::fputs("invalid LLMs.txt text\n", stderr);
    std::abort();
  }
  return it->second;
}

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at position 0 and `to` would be inserted there, so it is ruled
  // out and leaves the text as it is.
  if (auto pos = s.find(from); !from.empty() && pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Every line for which `replace` gives a text is replaced by it.
template <typename F>
std::string RewriteLines(std::string_view text, F replace) {
  std::string out;
  out.reserve(text.size());
  // The bound is `<=` so that the empty piece after a final newline is visited too: "a\n" gives
  // the lines "a" and "", and comes out with its newline kept. `replace` sees lines without their
  // newline.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (auto replaced = replace(line)) {
      out += *replaced;
    } else {
      out += line;
    }
    if (end == text.size()) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

// "(?i)%7B([^%]+)%7D" as "{TEXT}".
std::string UnescapePlaceholders(std::string_view s) {
  // "%7Bthing_id%7D" becomes "{THING_ID}". The name ends at the first "%", so "%7Ba%20b%7D" stays
  // as written. After a failed match only one character is copied, so a later "%7B" can still
  // match.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 3 <= s.size() && base::EqualFold(s.substr(i, 3), "%7B")) {
      const std::size_t start = i + 3;
      std::size_t end = start;
      while (end < s.size() && s[end] != '%') ++end;
      if (end > start && end + 3 <= s.size() && base::EqualFold(s.substr(end, 3), "%7D")) {
        out += "{" + base::ToUpper(s.substr(start, end - start)) + "}";
        i = end + 3;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Leaves out the base path, because the document's operation paths already carry it, as in
// "/api/v1/health".
std::string HostURL(const proxy::URL& u) { return u.scheme + "://" + u.host; }

// The URL that a reference made of `path` alone resolves to against `base`.
proxy::URL WithPath(proxy::URL base, std::string_view path) {
  // An empty path keeps the base whole, its query and fragment included; with any other path both
  // are dropped.
  if (path.empty()) return base;
  base.path = std::string(path);
  // The escaped form belongs to the old path and has to go together with it.
  base.raw_path.clear();
  base.raw_query.clear();
  base.force_query = false;
  base.fragment.clear();
  base.raw_fragment.clear();
  return base;
}

// The usage guide from its first "## " heading on, adapted to the live address `b` and the token.
// Addresses are rewritten inside code blocks only, so tables and prose keep their illustrative
// ones; the snippet and token replacements then run over the whole guide. A guide without such a
// heading gives "".
std::string GuidePart(const Document& document, const std::string& b, std::string_view token, const proxy::URL& base) {
  std::string_view guide = RestAPIGuide();
  std::size_t first = guide.starts_with("## ") ? 0 : guide.find("\n## ");
  if (first == std::string_view::npos) return "";
  // The search matched the newline before the heading; this steps over it.
  if (first > 0) ++first;
  std::string g(base::TrimSpace(guide.substr(first)));

  std::vector<std::string> defaults;
  // The addresses the guide may name: each server of the document, moved to the live base path so
  // that it has the same form as `b`. Servers that are not objects or do not parse are passed
  // over, and empty results are dropped because they cannot be searched for.
  for (const JsonNode* server : document.root().Member("servers") && document.root().Member("servers")->IsArray()
                                    ? document.root().Member("servers")->elements()
                                    : EmptyJsonArray().elements()) {
    if (!server->IsObject()) continue;
    auto url = proxy::ParseURL(server->Text("url"));
    if (!url) continue;
    const std::string text(TrimTrailingSlashes(WithPath(*url, base.path).String()));
    if (!text.empty()) defaults.push_back(text);
  }
  const std::string export_line = "export WRENMOOR_BASE_URL=" + ShellQuote(b);
  std::string rewritten;
  for (std::size_t pos = 0;;) {
    const std::size_t open = g.find("```", pos);
    if (open == std::string::npos) {
      rewritten.append(g, pos);
      break;
    }
    std::size_t line_end = g.find('\n', open);
    // The search starts at the newline that ends the opening fence, so an empty block, whose
    // closing fence follows at once, is found as well.
    const std::size_t close = line_end == std::string::npos ? line_end : g.find("\n```", line_end);
    // Without a closing fence the rest is copied unchanged and the scan ends.
    if (close == std::string::npos) {
      rewritten.append(g, pos);
      break;
    }
    rewritten.append(g, pos, open - pos);
    // The 4 is the length of the newline plus three backticks, so the block holds both of its
    // fences and `pos` continues right after them.
    std::string block = g.substr(open, close + 4 - open);
    for (const std::string& d : defaults) block = ReplaceAll(std::move(block), d, b);
    block = RewriteLines(block, [&](std::string_view line) -> std::optional<std::string> {
      if (line.starts_with("export WRENMOOR_BASE_URL=")) return export_line;
      return std::nullopt;
    });
    rewritten += block;
    pos = close + 4;
  }
  g = ReplaceFirst(std::move(rewritten), Snippet("t01"), Snippet("t02"));
  g = ReplaceAll(std::move(g), "Bearer <token>", "Bearer $WRENMOOR_TOKEN");
  const std::string& token_line = Snippet("tokenLine");
  g = RewriteLines(g, [&](std::string_view line) -> std::optional<std::string> {
    // The line has to hold more than the prefix; a line equal to it stays.
    if (line.size() > token_line.size() && line.starts_with(token_line)) return Snippet("t03");
    return std::nullopt;
  });
  // The token goes in last, so none of the earlier replacements can alter it.
  return ReplaceFirst(std::move(g), Snippet("t04"), "export WRENMOOR_TOKEN=" + ShellQuote(token));
}

// A listen host other than the two known constants gets neither the "listen_host" line nor the
// text specific to a host, only the common snippets. `remote` matters just for the all-interfaces
// host, where an empty list selects a different snippet.
std::string ListenSection(const services::APIRuntimeState& state, const std::vector<std::string>& remote) {
  std::vector<std::string> parts{Snippet("t05")};
  if (state.listen_host == services::kAPILocalHost || state.listen_host == services::kAPIAllInterfaces) {
    parts.push_back("listen_host: " + state.listen_host);
  }
  if (state.listen_host == services::kAPILocalHost) {
    parts.push_back(Snippet("t06"));
  } else if (state.listen_host == services::kAPIAllInterfaces) {
    parts.push_back(Snippet("t07"));
    if (!remote.empty()) {
      std::string list = "remote_urls:\n";
      for (std::size_t i = 0; i < remote.size(); ++i) list += (i ? "\n- " : "- ") + remote[i];
      parts.push_back(list + Snippet("t08"));
    } else {
      parts.push_back(Snippet("t09"));
    }
  }
  parts.push_back(Snippet("t10"));
  parts.push_back(Snippet("t11"));
  return base::Join(parts, "\n\n");
}

// The operation with its merged parameters, effective security and
// resolved request body, members sorted.
std::string ExportedOperation(const Document& document, const Endpoint& endpoint) {
  std::map<std::string, std::string> members;
  // Assignment lets the last of several members with the same name win, as JsonNode::Member does.
  for (const JsonField& field : endpoint.operation->fields()) members[field.name] = std::string(field.value->raw());
  std::string parameters = "[";
  for (std::size_t i = 0; i < endpoint.parameters.size(); ++i) {
    if (i) parameters += ",";
    parameters += endpoint.parameters[i] ? std::string(endpoint.parameters[i]->raw()) : "null";
  }
  members["parameters"] = parameters + "]";
  // Parameters and security replace what the operation itself declares, since the endpoint holds
  // the merged and effective values.
  members["security"] = std::string(endpoint.security->raw());
  if (const JsonNode* body = endpoint.operation->Member("requestBody")) {
    members["requestBody"] = std::string(document.Resolve(body)->raw());
  }
  std::string text = "{";
  for (const auto& [name, raw] : members) {
    // A size above 1 means that a member already follows the opening brace, so a comma is due.
    if (text.size() > 1) text += ",";
    text += JsonQuote(name) + ":" + raw;
  }
  return ApiJSON(text + "}", false);
}

std::string Fenced(std::string_view info, std::string_view body) {
  return "```" + std::string(info) + "\n" + std::string(body) + "\n```";
}

// True as soon as one requirement names a declared scheme of type "http" and scheme "bearer", in
// any letter case, even if another requirement offers a different way in. An empty security list
// gives false, so the command then has no Authorization header.
bool UsesBearer(const Document& document, const Endpoint& endpoint) {
  const JsonNode* schemes = nullptr;
  if (const JsonNode* components = document.root().Member("components"); components && components->IsObject()) {
    schemes = components->Member("securitySchemes");
  }
  if (!schemes || !schemes->IsObject()) return false;
  for (const JsonNode* requirement : endpoint.security->elements()) {
    for (const JsonField& name : requirement->fields()) {
      const JsonNode* scheme = schemes->Member(name.name);
      if (scheme && scheme->IsObject() && scheme->Text("type") == "http" &&
          base::EqualFold(scheme->Text("scheme"), "bearer")) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& LlmsTexts() {
  // Filled once, under the language's guard for local statics, and never deleted, so references
  // from Snippet hold until the process ends. The strings are copied out because the tree goes
  // away with the lambda.
  static const auto* texts = [] {
    auto tree = JsonTree::Parse(std::string(LlmsTextsJson()));
    if (!tree || !(*tree)->root().IsObject()) {
      std::fputs("invalid LLMs.txt text\n", stderr);
      std::abort();
    }
    auto* out = new std::map<std::string, std::string, std::less<>>();
    for (const JsonField& field : (*tree)->root().fields()) {
      if (!field.value->IsString()) {
        std::fputs("invalid LLMs.txt text\n", stderr);
        std::abort();
      }
      (*out)[field.name] = field.value->string();
    }
    return out;
  }();
  return *texts;
}

base::Result<proxy::URL> ApiCleanURL(std::string_view text) {
  auto url = proxy::ParseURL(TrimTrailingSlashes(base::TrimSpace(text)));
  if (!url) return base::Fail(url.error());
  if (url->scheme.empty() || url->host.empty()) {
    return base::Fail(base::Error::New(locales::ApiAPIConfigurationUnavailable()));
  }
  url->user.reset();
  url->raw_query.clear();
  url->force_query = false;
  url->fragment.clear();
  url->raw_fragment.clear();
  return url;
}

std::string ApiExampleString(const JsonNode& value) {
  if (value.IsString()) return value.string();
  return ApiJSON(value.raw(), false);
}

std::string ApiExportCurl(const Document& document, const Endpoint& endpoint, const proxy::URL& base,
                          std::string_view token) {
  proxy::URL url = WithPath(base, endpoint.path);
  proxy::QueryValues query;
  for (const JsonNode* parameter : endpoint.parameters) {
    if (!parameter || !parameter->IsObject() || parameter->Text("in") != "query") continue;
    const JsonNode* schema = document.Resolve(parameter->Member("schema"));
    const JsonNode* value = parameter->Member("example");
    // The parameter's own example comes first, then the schema's example, then the schema's
    // default. A JSON null counts as absent at each step.
    if (!value || value->IsNull()) value = schema && schema->IsObject() ? schema->Member("example") : nullptr;
    if (!value || value->IsNull()) value = schema && schema->IsObject() ? schema->Member("default") : nullptr;
    const std::string name = parameter->Text("name");
    if (value && !value->IsNull()) {
      query[name] = {ApiExampleString(*value)};
    } else if (parameter->Flag("required")) {
      query[name] = {"{" + base::ToUpper(name) + "}"};
    }
  }
  url.raw_query = proxy::EncodeQuery(query);
  // Encoding turns the braces of placeholders into "%7B" and "%7D", and UnescapePlaceholders
  // restores them. With --globoff curl takes them literally instead of expanding them.
  std::vector<std::string> lines{base::Sprintf("curl --fail-with-body --globoff -X %s %s", endpoint.method,
                                               ShellQuote(UnescapePlaceholders(url.String())))};
  if (UsesBearer(document, endpoint)) {
    lines.push_back("  -H " + ShellQuote("Authorization: Bearer " + std::string(token)));
  }
  const JsonNode* body = document.Resolve(endpoint.operation->Member("requestBody"));
  const JsonNode* content = body && body->IsObject() ? body->Member("content") : nullptr;
  if (content && content->IsObject() && !content->fields().empty()) {
    // "application/json" wins wherever it stands; otherwise the first media type is used.
    const JsonField* chosen = &content->fields().front();
    for (const JsonField& f : content->fields()) {
      if (f.name == "application/json") {
        chosen = &f;
        break;
      }
    }
    lines.push_back("  -H " + ShellQuote("Content-Type: " + chosen->name));
    if (const JsonNode* example = document.MediaExample(chosen->value)) {
      const bool json = chosen->name.find("json") != std::string::npos;
      // For JSON types a string example keeps its quotes, so the body stays valid JSON; for other
      // types its bare contents are sent.
      lines.push_back("  --data " + ShellQuote(json ? ApiJSON(example->raw(), false) : ApiExampleString(*example)));
    } else {
      lines.push_back("  --data-binary @request.json");
    }
  }
  return base::Join(lines, " \\\n");
}

base::Result<std::string> ApiBuildLLMs(const Document* document, const services::APIRuntimeState* state,
                                       std::string_view token) {
  if (!document || !state) return base::Fail(base::Error::New(locales::ApiAPIConfigurationUnavailable()));
  // Trimming serves this check only; the token is written out exactly as passed.
  if (base::TrimSpace(token).empty()) return base::Fail(base::Error::New(locales::ApillmsAPITokenIsUnavailable()));
  auto base_url = ApiCleanURL(state->base_url);
  if (!base_url) return base::Fail(base_url.error());
  const std::string b(TrimTrailingSlashes(base_url->String()));

  std::vector<std::string> remote;
  for (const std::string& text : state->remote_urls) {
    auto url = ApiCleanURL(text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->Hostname() == "0.0.0.0") continue;
    std::string clean(TrimTrailingSlashes(url->String()));
    if (std::find(remote.begin(), remote.end(), clean) == remote.end()) remote.push_back(std::move(clean));
  }

  // Groups in the order in which the document's operations first mention them.
  std::vector<std::string> groups;
  for (const Endpoint& e : document->endpoints()) {
    std::string group = e.Group();
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(std::move(group));
  }

  const JsonNode& root = document->root();
  const JsonNode* info = root.Member("info");
  const JsonNode& info_object = info && info->IsObject() ? *info : EmptyJsonObject();
  std::vector<std::string> parts;
  parts.push_back("# " + info_object.Text("title") + " — LLMs.txt");
  // The snippet is a format string that takes the address, the operation count and the group
  // count, in this order.
  parts.push_back(base::Sprintf(Snippet("t12"), b, document->endpoints().size(), groups.size()));
  parts.push_back(info_object.Text("description"));
  parts.push_back("api_url: " + b + Snippet("t13") + std::string(token) + Snippet("t14"));
  parts.push_back(ListenSection(*state, remote));
  parts.push_back(Snippet("t15") + b + "/openapi.json。");
  parts.push_back(Snippet("t16"));
  parts.push_back(GuidePart(*document, b, token, *base_url));
  parts.push_back(Snippet("t17"));
  parts.push_back(Snippet("t18"));
  for (const std::string& group : groups) {
    std::string heading = "## " + group;
    for (const JsonNode* tag : document->tags()) {
      if (tag->Text("name") != group) continue;
      if (std::string description = tag->Text("description"); !description.empty()) heading += " — " + description;
    }
    parts.push_back(std::move(heading));
    for (const Endpoint& e : document->endpoints()) {
      // Going through all operations once per group gathers a group even where the document
      // scatters it, and keeps document order inside it.
      if (e.Group() != group) continue;
      parts.push_back("### " + e.method + " " + e.path + "\n\n" + e.operation->Text("summary"));
      parts.push_back("URL: " + HostURL(*base_url) + e.path);
      const JsonNode* samples = e.operation->Member("x-code-samples");
      // A sample from the document takes the place of the generated cURL command. Only the first
      // is used, and one that is not an object gives an empty block.
      if (samples && samples->IsArray() && !samples->elements().empty()) {
        const JsonNode* sample = samples->elements().front();
        const JsonNode& s = sample->IsObject() ? *sample : EmptyJsonObject();
        parts.push_back(Fenced(s.Text("lang"), s.Text("source")));
      } else {
        parts.push_back(Fenced("sh", ApiExportCurl(*document, e, *base_url, token)));
      }
      // The extra newlines add to the separator, leaving two blank lines before and after the
      // block.
      parts.push_back("\n" + Fenced("json", ExportedOperation(*document, e)) + "\n");
    }
  }
  parts.push_back(Snippet("t19"));
  parts.push_back(Snippet("t20"));
  const JsonNode* components = root.Member("components");
  for (const JsonField& kind : (components && components->IsObject() ? *components : EmptyJsonObject()).fields()) {
    parts.push_back("### components/" + kind.name);
    // A kind that is not an object keeps its heading but lists no definitions.
    if (!kind.value->IsObject()) continue;
    for (const JsonField& member : kind.value->fields()) {
      parts.push_back("#### #/components/" + kind.name + "/" + member.name);
      parts.push_back("\n" + Fenced("json", ApiJSON(member.value->raw(), false)) + "\n");
    }
  }
  std::string text(base::TrimSpace(base::Join(parts, "\n\n")));
  return text + "\n";
}

}  // namespace wrenmoor::gui::apipage
