// A strict reader of the metrics' text exposition format (version 0.0.4),
// for tests: it refuses what the format does not allow and what this
// project promises beyond it (a HELP and a TYPE line before every metric's
// samples, counters named *_total, histograms with cumulative buckets whose
// +Inf bucket is the count).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

using MetricLabels = std::map<std::string, std::string>;

struct MetricSample {
  std::string name;    // as written, e.g. x_bucket
  std::string family;  // the metric it belongs to, e.g. x
  MetricLabels labels;  // values unescaped
  double value = 0;
};

struct MetricsDocument {
  std::map<std::string, std::string> types;  // family: counter, gauge, histogram, ...
  std::map<std::string, std::string> help;
  std::vector<MetricSample> samples;

  // The value of the sample with exactly these labels; nothing when absent.
  std::optional<double> value(const std::string& name, const MetricLabels& labels = {}) const;
};

// On a violation returns nothing, error naming the line and the rule.
std::optional<MetricsDocument> parse_metrics(const std::string& text, std::string& error);
