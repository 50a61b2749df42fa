#pragma once

namespace pelorin::config {
struct MshOverrides;
}
namespace pelorin::parser {
class Header;
}

namespace pelorin::worker {

// Rewrites header fields of a message about to be delivered, each only when its setting is
// present or true, in this order: MSH-3 sending_application, MSH-4 sending_facility, MSH-5
// receiving_application, MSH-6 receiving_facility, MSH-11 processing_id, MSH-7 the current UTC
// time as 14 digits (regenerate_timestamp), MSH-10 a new UUID (regenerate_control_id). A value
// replaces only the first subcomponent of the field's first component and repetition, as
// written, and a short header gets empty fields up to the target. The worker applies this to
// the delivered copy only, afresh at every attempt; the stored message never changes.
void apply_msh_overrides(parser::Header& header, const config::MshOverrides& overrides);

}  // namespace pelorin::worker
