#pragma once
// Collectors, the registry that checks their descriptors on registration and
// gathers their current values, a registerer that adds constant labels, and the
// process-wide default registerer and gatherer.
//
// Thread-safety: Registry, the wrapping registerer and the default slots are
// safe for concurrent use. Collectors must allow Collect concurrently with
// updates of their metrics.

#include <memory>
#include <string>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/middleware/prometheus/model.hpp"

namespace tools::middleware::prometheus {

// Describes one metric family a collector produces: its name, help, type, the
// constant labels every sample carries and the names of the variable labels.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  Labels const_labels;
  std::vector<std::string> variable_labels;
};

// `Desc{fqName: "x", help: "...", constLabels: {k="v"}, variableLabels: {a,b}}`, for messages.
std::string DescText(const Desc& d);

class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of everything Collect can produce; the same on every call.
  virtual std::vector<Desc> Describe() const = 0;
  // The current values. An error makes the whole gathering fail.
  virtual Result<std::vector<MetricFamily>> Collect() const = 0;
};

// Returned by Register when the collector, or one with exactly the same
// descriptors, is registered already. Existing() is the collector registered first.
class AlreadyRegisteredError final : public ErrorImpl {
 public:
  explicit AlreadyRegisteredError(std::shared_ptr<Collector> existing)
      : existing_(std::move(existing)) {}
  std::string Text() const override { return "duplicate metrics collector registration attempted"; }
  const std::shared_ptr<Collector>& Existing() const { return existing_; }

 private:
  std::shared_ptr<Collector> existing_;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Errors: AlreadyRegisteredError; an invalid descriptor; a descriptor whose
  // name and constant label values are taken by another collector; a name
  // registered before with other label names or another help text.
  virtual Error Register(std::shared_ptr<Collector> collector) = 0;
  // Register for start-up wiring, where a failure is a programming error:
  // throws std::logic_error with the error text.
  void MustRegister(std::shared_ptr<Collector> collector);
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name, their metrics by label values, label pairs by
  // name; families without metrics are left out. Errors: a failing collector,
  // one family gathered with two types or help texts, a series gathered twice,
  // invalid label names or values. Several errors are joined.
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry();
  ~Registry() override;
  Error Register(std::shared_ptr<Collector> collector) override;
  Result<std::vector<MetricFamily>> Gather() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A registerer that adds `labels` as constant labels to everything registered
// through it (descriptors and collected samples) and forwards to `inner`. A
// collector that already has one of these label names is refused.
// AlreadyRegisteredError names the unwrapped collector.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner);

// The process-wide defaults; both start as one empty registry.
std::shared_ptr<Registerer> DefaultRegisterer();
std::shared_ptr<Gatherer> DefaultGatherer();
void SetDefaultRegisterer(std::shared_ptr<Registerer> r);
void SetDefaultGatherer(std::shared_ptr<Gatherer> g);

}  // namespace tools::middleware::prometheus
