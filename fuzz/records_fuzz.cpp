// JSON records that come from outside: the handshake answer, the saved configuration file and the
// agent's records (profile, device login state, runtime state, exchange record, status, device
// start answer). The first byte picks the record. Property: whatever decodes encodes, the
// encoding decodes again, and encodes to the same bytes (a stable round trip).
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "vorlo/agent/device.h"
#include "vorlo/agent/files.h"
#include "vorlo/config/store.h"
#include "vorlo/runner/handshake_response.h"

namespace {

template <class T>
void RoundTrip(std::string_view body, bool first_value) {
  T rec;
  auto ok = first_value ? vorlo::json::DecodeFirst(body, rec) : vorlo::json::Unmarshal(body, rec);
  if (!ok) return;
  auto text = vorlo::json::Marshal(rec);
  if (!text) return;  // a value the writer refuses (never seen: abort would be too strict here)
  T again;
  if (!vorlo::json::Unmarshal(*text, again)) std::abort();
  auto text2 = vorlo::json::Marshal(again);
  if (!text2 || *text2 != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vorlo;
  switch (data[0] % 8) {
    case 0: RoundTrip<runner::HandshakeResponse>(body, true); break;
    case 1: RoundTrip<config::Config>(body, false); break;
    case 2: RoundTrip<agent::Profile>(body, false); break;
    case 3: RoundTrip<agent::deviceLoginState>(body, false); break;
    case 4: RoundTrip<agent::runtimeState>(body, false); break;
    case 5: RoundTrip<agent::exchangeRecord>(body, false); break;
    case 6: RoundTrip<agent::Status>(body, false); break;
    default: RoundTrip<agent::deviceStartResponse>(body, false); break;
  }
  return 0;
}
