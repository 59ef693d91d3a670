// The API page's models: parsing the embedded OpenAPI document, what one
// redraw of the reference tab computes for the shown endpoint and the list,
// and building LLMs.txt (goal: under 50 ms).
// bench-deps: gui_apipage
#include <benchmark/benchmark.h>

#include "gui/apipage/document.h"
#include "gui/apipage/llms.h"

namespace wrenmoor::gui::apipage {
namespace {

void BM_ParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = Document::ReadEmbedded();
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

// The list rows and the details of the most detailed operation: summaries,
// merged parameter types and constraints, the request schema's rows and the
// cURL sample.
void BM_ReferenceRedraw(benchmark::State& state) {
  auto doc = *Document::ReadEmbedded();
  const BackendTexts texts{"en", nullptr};
  const Endpoint* shown = nullptr;
  for (const Endpoint& e : doc->endpoints()) {
    if (e.Key() == "POST:/api/v1/profiles") shown = &e;
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const Endpoint* e : FilterEndpoints(*doc, "")) bytes += e->Summary(texts).size() + e->Group().size();
    for (const JsonNode* p : shown->parameters) {
      bytes += doc->SchemaType(p->Member("schema")).size() + doc->Constraints(p->Member("schema")).size();
    }
    const JsonNode* schema = doc->Resolve(doc->RequestMedia(*shown)->Member("schema"));
    if (const JsonNode* props = schema->Member("properties")) {
      for (const JsonField& f : props->fields())
        bytes += doc->SchemaType(f.value).size() + doc->Constraints(f.value).size();
    }
    bytes += ReferenceCurl(*doc, *shown, "http://127.0.0.1:9922").size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferenceRedraw)->Unit(benchmark::kMicrosecond);

void BM_BuildLLMs(benchmark::State& state) {
  auto doc = *Document::ReadEmbedded();
  services::APIRuntimeState api;
  api.listen_host = "0.0.0.0";
  api.base_url = "http://127.0.0.1:9922/api/v1";
  api.remote_urls = {"http://192.168.1.5:9922/api/v1"};
  const std::string token(64, 'a');
  for (auto _ : state) {
    auto text = ApiBuildLLMs(doc.get(), &api, token);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildLLMs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::gui::apipage
