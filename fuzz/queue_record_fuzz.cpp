// Any stored bytes decode into a record or fail with RecordDecodeError, never a crash or an
// allocation beyond the input. A decoded record encodes again, that encoding decodes to the
// same record, and the JSON form of the record can always be written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "queue/queued_message.h"
#include "queue/record_codec.h"
#include "queue/record_json.h"

namespace {

using pelorin::queue::QueuedMessage;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "queue_record_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<QueuedMessage> record;
  try {
    record = pelorin::queue::decode_record(bytes);
  } catch (const pelorin::queue::RecordDecodeError&) {
    return 0;
  }
  // Whatever decodes was storable: encoding must not refuse it.
  const std::string encoded = pelorin::queue::encode_record(*record);
  check(pelorin::queue::decode_record(encoded) == *record, "re-encoded record decodes differently");
  // Our own encoding is canonical: encoding it again gives the same bytes.
  check(pelorin::queue::encode_record(pelorin::queue::decode_record(encoded)) == encoded,
        "encoding is not stable");
  (void)pelorin::queue::to_json_text(*record);
  return 0;
}
