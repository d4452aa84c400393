// The metrics registry and the text exposition format.
#include "platform/runtime/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fx {
namespace {

// Keeps the process's metric families in one registry and prints them as Prometheus text. A family
// is looked up or made by name, and its reference is then used for recording; it stays valid
// because the deque grows only at its end and no family is removed. The registry's mutex guards
// the list of families, while each family's own mutex guards its series, so recording in one
// family does not hold up another. Rendering takes the two kinds of lock one after the other, not
// nested.
struct registry {
  std::mutex mu;
  std::deque<metricFamily> families;
};

registry& theRegistry() {
  static registry* r = new registry;  // never destroyed: any thread may record until the process ends
  return *r;
}

metricFamily& family(std::string_view name, std::string_view help, metricKind kind, std::vector<std::string> labels,
                     std::vector<double> bounds) {
  registry& r = theRegistry();
  std::lock_guard lk(r.mu);
  // Search and creation happen under one hold of the lock, so two threads asking first for the
  // same name still end up with one family.
  for (auto& f : r.families)
    if (f.name == name) return f;
  metricFamily& f = r.families.emplace_back();
  f.name = std::string(name);
  f.help = std::string(help);
  f.kind = kind;
  f.labelNames = std::move(labels);
  f.bounds = std::move(bounds);
  // With no labels there can be just one series, and its empty value list is what seriesOf matches
  // when a caller passes no label values. The family's own lock is not needed here, since no other
  // thread can have the reference before the registry's lock is released.
  if (f.labelNames.empty()) {
    metricSeries& s = f.series.emplace_back();
    // One slot more than there are bounds: bounds 1 and 5 give three counts, the last for values
    // above 5.
    s.counts.assign(f.kind == metricKind::histogram ? f.bounds.size() + 1 : 0, 0);
  }
  return f;
}

// The series with those label values; made when missing. Called under f.mu.
metricSeries& seriesOf(metricFamily& f, const std::vector<std::string>& labelValues) {
  for (auto& s : f.series)
    if (s.labelValues == labelValues) return s;
  metricSeries& s = f.series.emplace_back();
  s.labelValues = labelValues;
  s.labelValues.resize(f.labelNames.size());
  s.counts.assign(f.kind == metricKind::histogram ? f.bounds.size() + 1 : 0, 0);
  return s;
}

// A sample value: integers without a fraction, others with as many digits as they need.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[40];
  // Below 1e15 a whole number has at most 15 digits and is printed plainly, so 3.0 becomes "3".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    // The shorter form when it reads back as the same number (0.1, not 0.10000000000000001).
    std::snprintf(buf, sizeof buf, "%.15g", v);
    // One third printed with 15 digits reads back as a different double, so it is printed again
    // with 17, which are enough to restore any double exactly.
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  out += buf;
}

// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  // One pass over the source text, so a backslash added by an escape is not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A non-empty le adds the bucket's bound as the last label; the _sum and _count lines leave it
// out.
void appendLabels(std::string& out, const metricFamily& f, const metricSeries& s, std::string_view le = {}) {
  if (f.labelNames.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < f.labelNames.size(); i++) {
    if (!first) out += ',';
    first = false;
    out += f.labelNames[i];
    out += "=\"";
    appendEscaped(out, s.labelValues[i], true);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

}  // namespace

metricFamily& counterFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return family(name, help, metricKind::counter, std::move(labelNames), {});
}

metricFamily& gaugeFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return family(name, help, metricKind::gauge, std::move(labelNames), {});
}

metricFamily& histogramFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                              std::vector<double> bounds) {
  return family(name, help, metricKind::histogram, std::move(labelNames), std::move(bounds));
}

void addCounter(metricFamily& f, const std::vector<std::string>& labelValues, double by) {
  std::lock_guard lk(f.mu);
  seriesOf(f, labelValues).value += by;
}

void setGauge(metricFamily& f, const std::vector<std::string>& labelValues, double value) {
  std::lock_guard lk(f.mu);
  seriesOf(f, labelValues).value = value;
}

void observe(metricFamily& f, const std::vector<std::string>& labelValues, double value) {
  std::lock_guard lk(f.mu);
  metricSeries& s = seriesOf(f, labelValues);
  // Bounds are inclusive: with bounds 1 and 5, the value 5 goes to slot 1 and 7 passes both bounds
  // into slot 2, the +Inf bucket.
  size_t b = 0;
  while (b < f.bounds.size() && value > f.bounds[b]) b++;
  s.counts[b]++;
  s.sum += value;
  s.count++;
}

void touchSeries(metricFamily& f, const std::vector<std::string>& labelValues) {
  std::lock_guard lk(f.mu);
  seriesOf(f, labelValues);
}

void renderFamily(metricFamily& f, std::string& out) {
  // Held for the whole family, so a histogram's buckets, sum and count come from the same moment.
  std::lock_guard lk(f.mu);
  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += f.kind == metricKind::counter ? " counter\n" : f.kind == metricKind::gauge ? " gauge\n" : " histogram\n";
  for (const metricSeries& s : f.series) {
    if (f.kind != metricKind::histogram) {
      out += f.name;
      appendLabels(out, f, s);
      out += ' ';
      appendNumber(out, s.value);
      out += '\n';
      continue;
    }
    // The stored counts are per bucket but the format wants running totals: counts 2, 1, 3 are
    // printed as 2, 3, 6, and the +Inf line equals _count.
    std::uint64_t cumulative = 0;
    for (size_t b = 0; b <= f.bounds.size(); b++) {
      cumulative += s.counts[b];
      std::string le;
      if (b < f.bounds.size()) {
        appendNumber(le, f.bounds[b]);
      } else {
        le = "+Inf";
      }
      out += f.name;
      out += "_bucket";
      appendLabels(out, f, s, le);
      out += ' ';
      appendNumber(out, static_cast<double>(cumulative));
      out += '\n';
    }
    out += f.name;
    out += "_sum";
    appendLabels(out, f, s);
    out += ' ';
    appendNumber(out, s.sum);
    out += '\n';
    out += f.name;
    out += "_count";
    appendLabels(out, f, s);
    out += ' ';
    appendNumber(out, static_cast<double>(s.count));
    out += '\n';
  }
}

std::string renderMetrics() {
  registry& r = theRegistry();
  std::vector<metricFamily*> all;
  {
    // Only the pointers are collected under the registry's lock; formatting runs after it is
    // released, so new families can be made meanwhile.
    std::lock_guard lk(r.mu);
    for (auto& f : r.families) all.push_back(&f);
  }
  std::string out;
  out.reserve(4096);
  for (metricFamily* f : all) renderFamily(*f, out);
  return out;
}

}  // namespace fx
