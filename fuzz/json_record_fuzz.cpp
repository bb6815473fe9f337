// Decodes arbitrary bytes as the JSON body of every message kind. What decodes must encode,
// and the encoding must decode back to a record that encodes to the same bytes.
#include <cstdlib>
#include <string_view>

#include "kiv/msg/msg.h"

namespace {

template <size_t... I>
void EachKind(std::string_view body, std::index_sequence<I...>) {
  auto one = [&](auto index) {
    kiv::msg::Message m(std::in_place_index<decltype(index)::value>);
    if (kiv::msg::Unmarshal(body, m)) return;
    std::string text = kiv::msg::Marshal(m);
    kiv::msg::Message again(std::in_place_index<decltype(index)::value>);
    if (kiv::msg::Unmarshal(text, again)) std::abort();
    if (kiv::msg::Marshal(again) != text) std::abort();
  };
  (one(std::integral_constant<size_t, I>{}), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  EachKind(body, std::make_index_sequence<kiv::msg::kKindCount>());
  return 0;
}
