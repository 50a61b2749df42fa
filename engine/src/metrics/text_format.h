#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/family.h"

namespace pelorin::metrics {

// The Content-Type of the text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

// The families in the Prometheus text exposition format 0.0.4, in the order given: per family
// "# HELP" and "# TYPE" lines, then one line per sample (histograms as _bucket with "le",
// +Inf, _sum and _count). Labels are written in declared order, no timestamps. Label values and
// help texts are escaped, and bytes that are not UTF-8 become U+FFFD, so the text always
// parses. Throws pelorin::Error for a family whose samples do not fit its type or label names.
std::string encode_text(const std::vector<MetricFamily>& families);

// The shortest decimal text that reads back to the same double, never with an exponent:
// "0", "1", "2.5", "0.0000001". NaN and the infinities as "NaN", "+Inf", "-Inf".
std::string format_number(double value);

}  // namespace pelorin::metrics
