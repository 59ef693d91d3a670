// fuzz-deps: proxy
// STUN answers and DNS responses from strangers, as the NAT and UDP
// diagnostics read them. What the STUN reader accepts must encode back to
// the same addresses; the DNS reader must never fail on any input except by
// its error value.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "proxy/engine/dns/message.h"
#include "proxy/stun.h"

using namespace wrenmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  if (auto message = proxy::stun::Parse(text)) {
    auto again = proxy::stun::Parse(proxy::stun::BindingAnswer(message->type, message->id, message->xor_mapped,
                                                               message->other, message->response_origin));
    FUZZ_CHECK(again, "re-encoded answer");
    FUZZ_CHECK(again->xor_mapped == message->xor_mapped, "XOR-MAPPED-ADDRESS");
    FUZZ_CHECK(again->other == message->other, "OTHER-ADDRESS");
    FUZZ_CHECK(again->response_origin == message->response_origin, "RESPONSE-ORIGIN");
  }
  (void)proxy::engine::dns::ParseAnswer(text);
  (void)proxy::engine::dns::ParseQuestion(text);
  return 0;
}
