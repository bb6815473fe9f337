// The NTLM challenge message (type 2) a proxy sends. Property: parsing never reads outside the
// message, and every accepted challenge yields an authenticate message.
#include <cstdlib>
#include <vector>

#include "kiv/net/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ntlm::Bytes msg(data, data + size);
  auto ch = kiv::ntlm::ParseChallenge(msg);
  if (!ch) return 0;
  auto auth = kiv::ntlm::AuthenticateMessageWith(*ch, "user", "password", "DOMAIN",
                                                 kiv::ntlm::Bytes(8, 0x11), 133000000000000000ull);
  if (auth.size() < 64) std::abort();
  return 0;
}
