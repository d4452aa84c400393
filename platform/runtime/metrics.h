// Process-wide metrics in the Prometheus text exposition format (version 0.0.4): counters, gauges and
// histograms, each family with fixed label names, its series made on first use. Every operation is
// safe from any thread; recording takes the family's lock only for a few additions.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fx {

enum class metricKind { counter, gauge, histogram };

struct metricSeries {
  std::vector<std::string> labelValues;
  double value = 0;                   // a counter's or a gauge's value
  std::vector<std::uint64_t> counts;  // a histogram's observations per bucket (not cumulative)
  double sum = 0;
  std::uint64_t count = 0;
};

struct metricFamily {
  std::string name;
  std::string help;
  metricKind kind = metricKind::counter;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;  // a histogram's upper bucket bounds, ascending; +Inf is implied
  std::mutex mu;
  std::deque<metricSeries> series;  // in the order of first use
};

// The family of that name in the process's registry, made on the first call; later calls return
// the same family (their other arguments are not looked at). A family without labels has its one
// series from the start, at zero.
metricFamily& counterFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {});
metricFamily& gaugeFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {});
metricFamily& histogramFamily(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                              std::vector<double> bounds);

// labelValues are given in the order of the family's label names.
void addCounter(metricFamily& f, const std::vector<std::string>& labelValues, double by = 1);
void setGauge(metricFamily& f, const std::vector<std::string>& labelValues, double value);
void observe(metricFamily& f, const std::vector<std::string>& labelValues, double value);
// Makes the series at zero when it does not exist yet, so that it is exposed before its first event.
void touchSeries(metricFamily& f, const std::vector<std::string>& labelValues);

// Every family of the registry, in the order they were made, in the text format.
std::string renderMetrics();
// One family in the text format (HELP, TYPE and its series).
void renderFamily(metricFamily& f, std::string& out);

}  // namespace fx
