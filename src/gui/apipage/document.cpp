/*
 * Turns the bytes of an OpenAPI specification into a list of endpoints and answers the page's
 * questions about them: schema types, limits, examples, search hits and cURL samples.
 * Document::Parse does all the building in one pass, and the result is handed out as const.
 * Endpoints, tags and the display order are plain pointers into the Document's own tree and
 * endpoint list, so they live only as long as the Document. Members that are absent or of the
 * wrong kind mostly become shared empty objects or arrays, which lets lookups be chained without
 * null checks.
 */
#include "gui/apipage/document.h"

#include <algorithm>
#include <unordered_set>

#include "api/openapi_document.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/texts.h"
#include "proxy/url.h"

namespace wrenmoor::gui::apipage {
namespace {

// Spelled as the keys of a path item and compared case-sensitively, so "GET", "summary" or
// "parameters" in a path item yields no endpoint.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Expects the upper-case form that Parse stores. PUT and PATCH share a rank, so the stable sort
// leaves them in document order.
int MethodRank(std::string_view method) {
  if (method == "POST") return 0;
  if (method == "DELETE") return 1;
  if (method == "PUT" || method == "PATCH") return 2;
  if (method == "GET") return 3;
  return 4;
}

// The result is never null, but a missing value and a wrongly typed one look alike afterwards; a
// caller that must tell them apart has to test first.
const JsonNode* ObjectOf(const JsonNode* value) { return value && value->IsObject() ? value : &EmptyJsonObject(); }

// The reference points into the node itself, so it is valid as long as the tree that owns the
// value.
const std::vector<const JsonNode*>& ArrayOf(const JsonNode* value) {
  return (value && value->IsArray() ? value : &EmptyJsonArray())->elements();
}

// "~1" as "/" and "~0" as "~", read left to right once.
std::string UnescapePointer(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping both characters at once keeps a decoded "~" from starting a new escape: "~01" gives
    // "~1", not "/". A "~" before anything else, or at the end, is copied as it is.
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out.push_back(s[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Endpoint::Summary(const BackendTexts& texts) const {
  if (texts.language == "en") {
    // A missing, empty or non-string extension falls through to the translated text, so English
    // can still show a translation.
    if (std::string en = operation->Text("x-summary-en"); !en.empty()) return en;
  }
  return texts.Translate(operation->Text("summary"));
}

std::string Endpoint::Description(const BackendTexts& texts) const {
  if (texts.language == "en") {
    if (std::string en = operation->Text("x-description-en"); !en.empty()) return en;
  }
  return texts.Translate(operation->Text("description"));
}

// Just the first tag counts, so an endpoint belongs to exactly one group even when it carries
// several tags.
std::string Endpoint::Group() const {
  const JsonNode* tags = operation->Member("tags");
  if (!tags || !tags->IsArray() || tags->elements().empty()) return "Other";
  return tags->elements().front()->string();
}

base::Result<std::shared_ptr<const Document>> Document::Parse(std::string bytes) {
  auto tree = JsonTree::Parse(std::move(bytes));
  if (!tree) return base::Fail(base::Errorf("read OpenAPI specification: %w", tree.error()));
  if (!(*tree)->root().IsObject()) {
    // Indexed by the numeric value of JsonNode::Kind, so the names must stay in the order of that
    // enum.
    static constexpr std::string_view kKinds[] = {"null", "bool", "number", "string", "array", "object"};
    const auto kind = kKinds[static_cast<int>((*tree)->root().kind())];
    return base::Fail(
        base::Errorf("read OpenAPI specification: %w",
                     base::Error::New(base::Sprintf(
                         "json: cannot unmarshal %s into Go value of type map[string]json.RawMessage", kind))));
  }
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Document> doc(new Document());
  doc->tree_ = std::move(*tree);
  const JsonNode& root = doc->tree_->root();
  // An entry that is not an object stays in the list as the empty object, so positions match the
  // document's array.
  for (const JsonNode* tag : ArrayOf(root.Member("tags"))) doc->tags_.push_back(ObjectOf(tag));
  const JsonNode* root_security = root.Member("security");
  for (const JsonField& path : ObjectOf(root.Member("paths"))->fields()) {
    // A path item may itself be a reference; its operations are then listed under the path that
    // refers to it.
    const JsonNode* item = ObjectOf(doc->Resolve(path.value));
    for (const JsonField& field : item->fields()) {
      if (std::find(std::begin(kMethods), std::end(kMethods), field.name) == std::end(kMethods)) continue;
      Endpoint endpoint;
      endpoint.path = path.name;
      endpoint.method = base::ToUpper(field.name);
      endpoint.operation = ObjectOf(field.value);
      // Holds "in:name" for each parameter, index for index with endpoint.parameters. Path item
      // entries come first and an operation's entry replaces its match in place: path item {id, v}
      // with operation {x, id} gives id (the operation's), v, x.
      std::vector<std::string> identities;
      for (const JsonNode* list : {item->Member("parameters"), endpoint.operation->Member("parameters")}) {
        for (const JsonNode* element : ArrayOf(list)) {
          const JsonNode* parameter = doc->Resolve(element);
          const JsonNode* object = ObjectOf(parameter);
          std::string identity = object->Text("in") + ":" + object->Text("name");
          auto seen = std::find(identities.begin(), identities.end(), identity);
          if (seen == identities.end()) {
            identities.push_back(std::move(identity));
            endpoint.parameters.push_back(parameter);
          } else {
            endpoint.parameters[seen - identities.begin()] = parameter;
          }
        }
      }
      // Presence decides, not content: an operation with "security": [] overrides the root's
      // requirement and needs no token.
      if (const JsonNode* own = endpoint.operation->Member("security")) {
        endpoint.security = own;
      } else {
        endpoint.security = root_security ? root_security : &EmptyJsonArray();
      }
      doc->endpoints_.push_back(std::move(endpoint));
    }
  }
  // The display order stores addresses of elements of endpoints_, so it can be built only once
  // that vector is complete; a later push_back could move the elements and leave the pointers
  // dangling.
  std::vector<bool> placed(doc->endpoints_.size());
  for (const JsonNode* tag : doc->tags_) {
    const std::string name = tag->Text("name");
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < doc->endpoints_.size(); ++i) {
      if (doc->endpoints_[i].Group() == name) group.push_back(i);
    }
    // Sorting indices leaves endpoints_ in document order. For get, delete, post at 0, 1, 2 the
    // group becomes 2, 1, 0.
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      return MethodRank(doc->endpoints_[a].method) < MethodRank(doc->endpoints_[b].method);
    });
    for (std::size_t i : group) {
      if (placed[i]) continue;  // a tag declared twice lists its group once
      placed[i] = true;
      doc->ordered_.push_back(&doc->endpoints_[i]);
    }
  }
  // Endpoints whose group no declared tag names, untagged ones among them, follow here without
  // sorting by method.
  for (std::size_t i = 0; i < doc->endpoints_.size(); ++i) {
    if (!placed[i]) doc->ordered_.push_back(&doc->endpoints_[i]);
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

// Parse takes ownership of its text, so the embedded bytes are copied.
base::Result<std::shared_ptr<const Document>> Document::ReadEmbedded() {
  return Parse(std::string(api::OpenAPIDocument()));
}

// The current value advances only after a whole pointer has led to an object; whatever fails on
// the way returns the last good value. Null gives null, and a value that is not an object comes
// back unchanged.
const JsonNode* Document::Resolve(const JsonNode* value) const {
  std::unordered_set<std::string> followed;
  const JsonNode* current = value;
  while (current && current->IsObject()) {
    const std::string ref = current->Text("$ref");
    // The set of followed references ends cycles: from LoopA to LoopB and back to LoopA, the
    // reference to LoopB is already known, so LoopA is returned.
    if (ref.size() < 2 || !ref.starts_with("#/") || followed.contains(ref)) return current;
    followed.insert(ref);
    const JsonNode* target = &root();
    // The order matters: split at "/" first, then undo percent-encoding, then the "~" escapes.
    // "a%7E1b" becomes "a~1b" and then "a/b", still one segment. Segments step through objects
    // only, so an index into an array reaches nothing.
    for (const std::string& segment : base::Split(std::string_view(ref).substr(2), "/")) {
      auto decoded = proxy::URLUnescape(segment, proxy::URLPart::kPathSegment);
      if (!decoded) return current;
      target = target && target->IsObject() ? target->Member(UnescapePointer(*decoded)) : nullptr;
    }
    if (!target || !target->IsObject()) return current;
    current = target;
  }
  return current;
}

std::string Document::SchemaType(const JsonNode* schema, int depth) const {
  // Resolve stops circular references, but a schema can still contain itself through "items" or
  // "oneOf"; this limit ends that recursion.
  if (depth > 20) return "object";
  const JsonNode* resolved = ObjectOf(Resolve(schema));
  const std::string type = resolved->Text("type");
  std::string out;
  // The order of the cases decides the text: a reference to an array or a union is spelled out,
  // and just the remaining references show their name.
  if (type == "array") {
    out = SchemaType(resolved->Member("items"), depth + 1) + "[]";
  } else if (const JsonNode* one_of = resolved->Member("oneOf")) {
    std::vector<std::string> parts;
    for (const JsonNode* element : ArrayOf(one_of)) parts.push_back(SchemaType(element, depth + 1));
    out = base::Join(parts, " | ");
  } else if (std::string ref = ObjectOf(schema)->Text("$ref"); !ref.empty()) {
    out = ref.substr(ref.rfind('/') + 1);
  } else {
    out = type.empty() ? "object" : type;
  }
  // Taken from the resolved schema, so "nullable" beside a followed reference has no effect.
  if (resolved->Flag("nullable")) out += " | null";
  return out;
}

std::string Document::Constraints(const JsonNode* schema) const {
  const JsonNode* resolved = ObjectOf(Resolve(schema));
  std::vector<std::string> items;
  if (const auto& values = ArrayOf(resolved->Member("enum")); !values.empty()) {
    std::vector<std::string> parts;
    // Raw JSON keeps the quotes of strings, which tells "1" from 1.
    for (const JsonNode* v : values) parts.push_back(ApiJSON(v->raw(), false));
    items.push_back(base::Join(parts, " | "));
  }
  // The table fixes the order of the output, whatever order the schema uses. Member finds a JSON
  // null too, so "default": null is shown as "default: null".
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {{"default", "default"},
                                                                              {"minimum", "min"},
                                                                              {"maximum", "max"},
                                                                              {"minItems", "minItems"},
                                                                              {"maxItems", "maxItems"}};
  for (const auto& [member, label] : kLabels) {
    if (const JsonNode* v = resolved->Member(member))
      items.push_back(std::string(label) + ": " + ApiJSON(v->raw(), false));
  }
  return base::Join(items, " · ");
}

// Tries the media's own example, then the first named example with a value, then the schema's
// top-level example. A JSON null counts as an example, as it is a node and not a null pointer.
const JsonNode* Document::MediaExample(const JsonNode* media) const {
  const JsonNode* object = ObjectOf(media);
  if (const JsonNode* example = object->Member("example")) return example;
  for (const JsonField& field : ObjectOf(object->Member("examples"))->fields()) {
    if (const JsonNode* value = ObjectOf(Resolve(field.value))->Member("value")) return value;
  }
  return ObjectOf(Resolve(object->Member("schema")))->Member("example");
}

// The name must be exactly "application/json"; the node found may be of any kind, so callers check
// it.
const JsonNode* Document::RequestMedia(const Endpoint& endpoint) const {
  const JsonNode* body = ObjectOf(Resolve(endpoint.operation->Member("requestBody")));
  return ObjectOf(body->Member("content"))->Member("application/json");
}

std::vector<const Endpoint*> FilterEndpoints(const Document& document, std::string_view query) {
  const std::string needle = base::ToLower(base::TrimSpace(query));
  if (needle.empty()) return document.ordered();
  std::vector<const Endpoint*> out;
  for (const Endpoint* e : document.ordered()) {
    // The fields are joined by spaces, so a query can span them: "post /api" matches a POST
    // endpoint whose path starts with "/api".
    const JsonNode& op = *e->operation;
    const std::string text = base::ToLower(e->method + " " + e->path + " " + op.Text("summary") + " " +
                                           op.Text("x-summary-en") + " " + op.Text("description"));
    if (text.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

std::string ReferenceCurl(const Document& document, const Endpoint& endpoint, std::string_view base) {
  // The first match wins, so "/api/v1/groups/{id}/profiles" takes GROUP_ID although it also deals
  // with profiles.
  const std::string_view variable = endpoint.path.find("/groups/") != std::string::npos    ? "GROUP_ID"
                                    : endpoint.path.find("/proxies/") != std::string::npos ? "PROXY_ID"
                                                                                           : "PROFILE_ID";
  std::string path = ReplaceAll(endpoint.path, "{id}", "${" + std::string(variable) + "}");
  static constexpr std::pair<std::string_view, std::string_view> kPlaceholders[] = {
      {"{family}", "${KERNEL_FAMILY}"},      {"{version}", "${KERNEL_VERSION}"}, {"{job_id}", "${KERNEL_JOB_ID}"},
      {"{credential}", "${CDP_CREDENTIAL}"}, {"{kind}", "${CDP_TARGET_KIND}"},   {"{target}", "${CDP_TARGET_ID}"}};
  for (const auto& [from, to] : kPlaceholders) path = ReplaceAll(std::move(path), from, to);
  // The URL is in double quotes so that the shell expands the ${...} variables, while the body
  // below is quoted against expansion.
  std::vector<std::string> lines{base::Sprintf("curl --fail-with-body -X %s \"%s%s\"", endpoint.method, base, path)};
  if (!endpoint.security->elements().empty()) lines.push_back("  -H \"Authorization: Bearer $WRENMOOR_TOKEN\"");
  if (const JsonNode* media = document.RequestMedia(endpoint); media && media->IsObject()) {
    lines.push_back("  -H 'Content-Type: application/json'");
    // Looks only at the media's own example, unlike MediaExample; named and schema examples give
    // "{}" here.
    const JsonNode* example = media->Member("example");
    lines.push_back("  --data " + ShellQuote(example ? ApiJSON(example->raw(), false) : "{}"));
  }
  // A backslash and a newline between the parts make the lines one shell command.
  return base::Join(lines, " \\\n");
}

}  // namespace wrenmoor::gui::apipage
