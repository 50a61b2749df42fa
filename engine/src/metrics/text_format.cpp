/*
 * Renders metric families as Prometheus text. encode_text runs a FamilyWriter per family into one
 * string. The writer emits the HELP and TYPE lines, then checks each sample's label count and
 * value type before writing either one integer line or a histogram's bucket, +Inf, _sum and _count
 * lines. Label values and help text pass through append_escaped, and doubles pass through
 * append_number, which format_number also exposes.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/error.h"
#include "common/utf8.h"
#include "common/utf8_repair.h"

namespace pelorin::metrics {
namespace {

// Backslash and line feed are escaped everywhere, the double quote only inside label values.
// Text that is not UTF-8 has U+FFFD in place of each ill-formed part.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // 24 chars hold any 64-bit integer (at most 20 digits plus a sign), so result.ptr always marks
  // the end of the written digits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == 0) {
    out += '0';  // also for -0
  } else {
    // Fixed notation of a double needs at most 1 + 309 digits before or 2 + 324 after the
    // point; shortest round-trip digits without precision argument.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc())
      throw Error("Failed to format the number " + std::to_string(value));
    out.append(buffer, result.ptr);
  }
}

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

bool value_fits_type(const SampleValue& value, MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return std::holds_alternative<std::uint64_t>(value);
    case MetricType::Gauge:
      return std::holds_alternative<std::int64_t>(value);
    case MetricType::Histogram:
      return std::holds_alternative<HistogramValue>(value);
  }
  // A counter sample must hold uint64_t, a gauge int64_t and a histogram HistogramValue; a gauge
  // carrying uint64_t fails here, and write_sample throws.
  return false;
}

class FamilyWriter {
 public:
  FamilyWriter(std::string& out, const MetricFamily& family) : out_(out), family_(family) {}

  void write() {
    out_ += "# HELP ";
    out_ += family_.name;
    out_ += ' ';
    append_escaped(out_, family_.help, false);
    out_ += "\n# TYPE ";
    out_ += family_.name;
    out_ += ' ';
    out_ += type_name(family_.type);
    out_ += '\n';
    for (const Sample& sample : family_.samples) write_sample(sample);
  }

 private:
  void write_sample(const Sample& sample) {
    // Checked first because begin_line indexes label_names by each value's position, which would
    // read past the end if a sample had more values than names.
    if (sample.label_values.size() != family_.label_names.size()) {
      throw Error("Metric " + family_.name + " has a sample with " +
                  std::to_string(sample.label_values.size()) + " label values for " +
                  std::to_string(family_.label_names.size()) + " label names");
    }
    if (!value_fits_type(sample.value, family_.type)) {
      throw Error("Metric " + family_.name + " has a sample that does not fit its type");
    }
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          // Counter and gauge values both reach the integer branch, written as name{labels} value,
          // for example x_total{source="tcp"} 3.
          if constexpr (std::is_same_v<T, HistogramValue>) {
            write_histogram(sample, value);
          } else {
            begin_line(sample, "");
            close_labels(sample);
            out_ += ' ';
            append_integer(out_, value);
            out_ += '\n';
          }
        },
        sample.value);
  }

  void write_histogram(const Sample& sample, const HistogramValue& value) {
    for (const auto& bucket : value.buckets) {
      // A named copy, not a structured binding: clang 14 cannot capture bindings in a lambda.
      const auto bound = bucket.first;
      write_bucket(
          sample, [&] { append_number(out_, bound); }, bucket.second);
    }
    // The +Inf bucket is written from the total count, after all finite bounds and before _sum and
    // _count.
    write_bucket(
        sample, [&] { out_ += "+Inf"; }, value.count);
    begin_line(sample, "_sum");
    close_labels(sample);
    out_ += ' ';
    append_number(out_, value.sum);
    out_ += '\n';
    begin_line(sample, "_count");
    close_labels(sample);
    out_ += ' ';
    append_integer(out_, value.count);
    out_ += '\n';
  }

  template <class WriteBound>
  void write_bucket(const Sample& sample, WriteBound write_bound, std::uint64_t count) {
    begin_line(sample, "_bucket");
    // le is appended as the last label. It opens the brace when the sample has no labels of its
    // own, giving name_bucket{le="0.5"} 4; otherwise it follows a comma inside the brace that
    // begin_line left open.
    out_ += sample.label_values.empty() ? "{" : ",";
    out_ += "le=\"";
    write_bound();
    out_ += "\"} ";
    append_integer(out_, count);
    out_ += '\n';
  }

  // Writes the name and the sample's own labels, leaving the brace open when there are any.
  void begin_line(const Sample& sample, std::string_view suffix) {
    out_ += family_.name;
    out_ += suffix;
    for (std::size_t i = 0; i < sample.label_values.size(); ++i) {
      out_ += i == 0 ? '{' : ',';
      out_ += family_.label_names[i];
      out_ += "=\"";
      append_escaped(out_, sample.label_values[i], true);
      out_ += '"';
    }
  }

  void close_labels(const Sample& sample) {
    // Closes only the brace that begin_line opened, so an unlabeled sample is written as name
    // value with no braces.
    if (!sample.label_values.empty()) out_ += '}';
  }

  // The writer holds references only, so it must not outlive the string and family it was built
  // on; the temporaries in encode_text keep to this.
  std::string& out_;
  const MetricFamily& family_;
};

}  // namespace

std::string encode_text(const std::vector<MetricFamily>& families) {
  std::string out;
  // Families are written in vector order; if any writer throws, out is a local and the partial
  // text is discarded with it.
  for (const MetricFamily& family : families) FamilyWriter(out, family).write();
  return out;
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace pelorin::metrics
