#pragma once
// Downloads over HTTPS only, with certificate checks, bounded in size and stall time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::desktop {

struct FetchOptions {
  std::string ca_file;  // extra trust anchor file (tests, private mirrors); empty: the system's
  std::uint64_t max_bytes = 0;
};

// Called per received chunk with its length and the announced total (none when the server
// did not send a length).
using FetchChunk = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// GET `url`; answers the body. Throws pelorin::Error for a non-https address (also after a
// redirect), a transport or certificate failure, a status outside 2xx, or a body above
// max_bytes.
std::string https_get(std::string_view url, const FetchOptions& options,
                      const FetchChunk& on_chunk = {});

}  // namespace pelorin::desktop
