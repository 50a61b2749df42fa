/*
 * Writes each override that is present into its MSH field, then a fresh timestamp and control id
 * when asked for.
 */
#include "worker/msh_overrides.h"

#include "common/log.h"
#include "common/time.h"
#include "common/uuid.h"
#include "config/sections.h"
#include "parser/segment.h"

namespace pelorin::worker {

void apply_msh_overrides(parser::Header& header, const config::MshOverrides& overrides) {
  auto set = [&](const std::optional<std::string>& value, std::size_t index) {
    // A setting that is absent leaves its field as it stands.
    if (value) header.set_value(*value, index);
  };
  set(overrides.sending_application, 3);
  set(overrides.sending_facility, 4);
  set(overrides.receiving_application, 5);
  set(overrides.receiving_facility, 6);
  set(overrides.processing_id, 11);
  if (overrides.regenerate_timestamp) header.set_value(hl7_timestamp(now_utc()), 7);
  if (overrides.regenerate_control_id) header.set_value(new_uuid_v4(), 10);
  log::logger(log::Target::Worker).debug("Applied MSH overrides to message");
}

}  // namespace pelorin::worker
