// fuzz-deps: api
// Request bodies through the REST server's body reader, on a thread with a
// connection thread's stack: a body is either taken as one JSON object,
// which then decodes into a record holding raw values and encodes again,
// or refused with 400 "invalid_json"; nothing in a body ends the program.
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "api/body.h"
#include "api/http.h"
#include "api/http_server.h"
#include "fuzz/fuzz_check.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace {

using namespace wrenmoor;

class FixedBody : public api::BodyReader {
 public:
  explicit FixedBody(std::string text) : text_(std::move(text)) {}
  base::Result<std::string> ReadAll(std::size_t limit) override {
    if (text_.size() > limit) return base::Fail(api::ErrBodyTooLarge);
    return text_;
  }

 private:
  std::string text_;
};

// A record with raw members, as the resource bodies have.
struct Document {
  std::string name;
  jsonutil::Json options;
  std::optional<jsonutil::Json> extra;
};
constexpr auto JsonFields(jsonutil::Tag<Document>) {
  return std::tuple{jsonutil::Field("name", &Document::name), jsonutil::Field("options", &Document::options),
                    jsonutil::Field("extra", &Document::extra)};
}

void TakeBody(std::string text) {
  FixedBody body(text);
  api::Request req;
  req.method = "POST";
  req.path = "/api/v1/profiles";
  req.headers.Add("Content-Type", "application/json");
  req.content_length = text.size();
  req.body = &body;
  api::Response res;
  auto object = api::DecodeBodyObject(res, req);
  if (!object) {
    FUZZ_CHECK(res.status() == 400, std::to_string(res.status()));
    FUZZ_CHECK(res.body().find("\"invalid_json\"") != std::string::npos, res.body());
    return;
  }
  FUZZ_CHECK(!res.wrote_header(), res.body());
  FUZZ_CHECK(object->is_object(), text);
  const std::string compact = jsonutil::Compact(*object);
  auto again = jsonutil::Parse(compact, {.max_bytes = api::kMaxBodyBytes});
  FUZZ_CHECK(again && *again == *object, compact);
  Document doc;
  if (!jsonutil::DecodeFrom(*object, doc, {.disallow_unknown = true})) {
    const jsonutil::Json copy = doc.options;
    FUZZ_CHECK(copy == doc.options, compact);
    (void)jsonutil::Encode(doc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::promise<void> done;
  auto finished = done.get_future();
  const bool started = api::StartConnectionThread([text = std::string(fuzz::Text(data, size)), &done] {
    TakeBody(text);
    done.set_value();
  });
  FUZZ_CHECK(started, "no thread");
  finished.wait();
  return 0;
}
