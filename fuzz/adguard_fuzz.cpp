// fuzz-deps: proxy_engine
// Filter lists from strangers: whatever the converter makes must encode,
// read back to the same bytes and compile; any rule-set file must be read
// or refused without harm.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "proxy/engine/route/adguard.h"
#include "proxy/engine/route/rule_set_file.h"

using namespace wrenmoor::proxy::engine::route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = wrenmoor::fuzz::Text(data, size);
  if (auto converted = ConvertAdGuardFilter(text)) {
    auto bytes = WriteRuleSet(converted->rules);
    FUZZ_CHECK(bytes, "encoding");
    auto read = ReadRuleSet(*bytes);
    FUZZ_CHECK(read, "reading back");
    auto again = WriteRuleSet(*read);
    FUZZ_CHECK(again && *again == *bytes, "same bytes");
    auto matcher = CompileRuleSet(converted->rules);
    FUZZ_CHECK(matcher, "compiling converted rules");
    (void)(*matcher)->MatchDomain("example.org");
  }
  if (auto set = ReadRuleSet(text)) {
    if (auto matcher = CompileRuleSet(*set)) (void)(*matcher)->MatchDomain("a.example.org");
  }
  return 0;
}
