/*
 * Keeps metric collectors and turns their output into one sorted, consistent list of metric
 * families. Register checks a collector's descriptors against each other and against stored ones,
 * and changes state only once all have passed. Gather copies the collector list under a shared
 * lock, calls Collect without it, then merges, checks and sorts the results. The wrapping
 * registerer puts a label-adding collector around the given one before forwarding it, so the
 * registry sees the added labels in descriptors and samples alike.
 */
#include "tools/middleware/prometheus/registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "tools/text/format.hpp"
#include "tools/text/utf8.hpp"

namespace tools::middleware::prometheus {

std::string DescText(const Desc& d) {
  std::string out =
      "Desc{fqName: " + Quote(d.name) + ", help: " + Quote(d.help) + ", constLabels: {";
  bool first = true;
  for (const auto& [k, v] : d.const_labels) {
    if (!first) out += ",";
    first = false;
    out += k + "=" + Quote(v);
  }
  out += "}, variableLabels: {";
  for (std::size_t i = 0; i < d.variable_labels.size(); ++i) {
    if (i > 0) out += ",";
    out += d.variable_labels[i];
  }
  out += "}}";
  return out;
}

void Registerer::MustRegister(std::shared_ptr<Collector> collector) {
  if (Error err = Register(std::move(collector))) throw std::logic_error(err.What());
}

namespace {

constexpr char kSep = '\xff';  // cannot occur in valid UTF-8 label values

// Identity of a descriptor: name and constant label values.
std::string DescId(const Desc& d) {
  // The separator keeps values "ab", "c" apart from "a", "bc". Label names are left out: a
  // descriptor differing from a registered one only in those gets the same id, and Register then
  // refuses it because its DescDims differ.
  std::string id = d.name;
  for (const auto& [k, v] : d.const_labels) {
    id += kSep;
    id += v;
  }
  return id;
}

// What must agree between descriptors of one name: help and all label names.
std::string DescDims(const Desc& d) {
  // Constant and variable names share one sorted list, so help h, constant zone and variable code
  // give h, code, zone. Constant values are not included, which lets zone="a" and zone="b" coexist
  // under one metric name.
  std::vector<std::string> names(d.variable_labels.begin(), d.variable_labels.end());
  for (const auto& [k, v] : d.const_labels) names.push_back(k);
  std::sort(names.begin(), names.end());
  std::string dims = d.help;
  for (const auto& n : names) {
    dims += kSep;
    dims += n;
  }
  return dims;
}

Error ValidateDesc(const Desc& d) {
  auto invalid = [&](const std::string& why) {
    return Error::New("descriptor " + DescText(d) + " is invalid: " + why);
  };
  if (!IsValidMetricName(d.name)) return invalid(Sprintf("%q is not a valid metric name", d.name));
  // Takes in constant names first, then variable ones, so a name used in both groups is reported
  // as a duplicate. std::less<> allows the string_view lookup below.
  std::set<std::string, std::less<>> seen;
  for (const auto& [k, v] : d.const_labels) {
    if (!IsValidLabelName(k)) return invalid(Sprintf("%q is not a valid label name", k));
    if (!utf8::Valid(v)) return invalid(Sprintf("label value %q is not valid UTF-8", v));
    seen.insert(k);
  }
  for (const auto& k : d.variable_labels) {
    if (!IsValidLabelName(k)) return invalid(Sprintf("%q is not a valid label name", k));
    if (!seen.insert(k).second) return invalid(Sprintf("duplicate label name %q", k));
  }
  // Prometheus puts le on histogram buckets and quantile on summary samples, so a label of that
  // name would clash. For other types the view is empty and the check is skipped.
  const std::string_view reserved = d.type == MetricType::kHistogram ? "le"
                                    : d.type == MetricType::kSummary ? "quantile"
                                                                     : "";
  if (!reserved.empty() && seen.contains(reserved))
    return invalid(Sprintf("%q is not allowed as label name in %s", std::string(reserved),
                           std::string(TypeName(d.type))));
  return {};
}

// Expects labels sorted by name and passed by CheckMetric; otherwise the same series could yield
// two keys. The family name is absent because Gather keeps a separate set of keys per family.
std::string SeriesKey(const Metric& m) {
  std::string key;
  for (const auto& l : m.labels) {
    key += l.name;
    key += kSep;
    key += l.value;
    key += kSep;
  }
  return key;
}

std::string SeriesText(const std::string& name, const Metric& m) {
  std::string out = name + "{";
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    if (i > 0) out += ",";
    out += m.labels[i].name + "=" + Quote(m.labels[i].value);
  }
  return out + "}";
}

// Labels must already be sorted by name: the duplicate test looks only at the previous label, so
// it finds a, a, b but would miss a, b, a.
Error CheckMetric(const MetricFamily& fam, const Metric& m) {
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    const auto& l = m.labels[i];
    if (!IsValidLabelName(l.name))
      return Error::New(Sprintf("collected metric %q has invalid label name %q", fam.name, l.name));
    if (!utf8::Valid(l.value))
      return Error::New(Sprintf("collected metric %q has label value %q that is not valid UTF-8",
                                fam.name, l.value));
    if (i > 0 && m.labels[i - 1].name == l.name)
      return Error::New(Sprintf("collected metric %q has two or more labels with the same name: %s",
                                fam.name, l.name));
  }
  return {};
}

// Fewer labels come first, then the first differing value decides, compared as text: "10" sorts
// before "9". Names are ignored, so a="1" and b="1" tie and the stable sort in Gather keeps their
// collection order.
bool LessByLabelValues(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  return false;
}

}  // namespace

// mu guards the other members. Collectors are only appended, so the indexes held in owner_by_id
// stay valid.
struct Registry::State {
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<Collector>> collectors;
  std::unordered_map<std::string, std::size_t> owner_by_id;  // desc id -> index in collectors
  // Runs parallel to collectors; Register needs it to tell an exact repeat from a partial overlap.
  std::vector<std::size_t> desc_count;                       // per collector
  std::unordered_map<std::string, std::string> dims_by_name;
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) throw std::invalid_argument("prometheus Registry Register: collector is nil!");
  // Called before the lock is taken, so Describe does not run while the registry is held.
  const std::vector<Desc> descs = collector->Describe();
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  std::set<std::string> new_ids;
  std::unordered_map<std::string, std::string> new_dims;
  std::set<std::size_t> owners_of_duplicates;
  std::size_t duplicates = 0;
  for (const auto& d : descs) {
    if (auto err = ValidateDesc(d)) return err;
    const std::string id = DescId(d);
    if (!new_ids.insert(id).second)
      return Error::New("descriptor " + DescText(d) +
                        " already exists with the same fully-qualified name and const label values");
    // Only counted here, because an exact repeat can be recognised only after the loop. An invalid
    // descriptor or differing dims return earlier and so take precedence over
    // AlreadyRegisteredError.
    if (auto it = s.owner_by_id.find(id); it != s.owner_by_id.end()) {
      ++duplicates;
      owners_of_duplicates.insert(it->second);
    }
    const std::string dims = DescDims(d);
    auto known = s.dims_by_name.find(d.name);
    auto pending = new_dims.find(d.name);
    if ((known != s.dims_by_name.end() && known->second != dims) ||
        (pending != new_dims.end() && pending->second != dims))
      return Error::New("a previously registered descriptor with the same fully-qualified name as " + DescText(d) +
                        " has different label names or a different help string");
    new_dims.emplace(d.name, dims);
  }
  if (duplicates > 0) {
    // The ids in new_ids are distinct, so if all belong to one collector with equally many
    // descriptors, both sets are the same. Two ids owned by a collector with two descriptors give
    // AlreadyRegisteredError; if it has three, or the ids have two owners, the plain error below
    // is returned.
    if (duplicates == descs.size() && owners_of_duplicates.size() == 1 &&
        s.desc_count[*owners_of_duplicates.begin()] == descs.size())
      return Error::Make<AlreadyRegisteredError>(s.collectors[*owners_of_duplicates.begin()]);
    return Error::New(
        "a descriptor of the collector already exists with the same fully-qualified name "
        "and const label values");
  }
  // Read before push_back, so it equals the new collector's position.
  const std::size_t index = s.collectors.size();
  s.collectors.push_back(std::move(collector));
  s.desc_count.push_back(descs.size());
  for (const auto& id : new_ids) s.owner_by_id.emplace(id, index);
  for (auto& [name, dims] : new_dims) s.dims_by_name.emplace(name, std::move(dims));
  return {};
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only shared_ptr copies are made under the lock. A slow Collect thus does not hold up
    // Register, and a collector registered meanwhile appears in the next gathering.
    std::shared_lock lock(state_->mu);
    collectors = state_->collectors;
  }
  std::map<std::string, MetricFamily> families;
  std::map<std::string, std::set<std::string>> series;
  Error errs;
  // Errors are joined and the loops go on, so one call reports several problems; a single error
  // still discards the whole result at the end.
  auto fail = [&errs](Error e) { errs = Join(errs, std::move(e)); };
  for (const auto& c : collectors) {
    auto collected = c->Collect();
    if (!collected) {
      fail(collected.error());
      continue;
    }
    for (auto& fam : *collected) {
      if (!IsValidMetricName(fam.name)) {
        fail(Error::New(Sprintf("collected metric family has invalid name %q", fam.name)));
        continue;
      }
      // The first family seen under a name fixes its help and type. A later one must match both
      // before its metrics are merged in.
      auto [it, fresh] = families.try_emplace(fam.name);
      MetricFamily& into = it->second;
      if (fresh) {
        into.name = fam.name;
        into.help = fam.help;
        into.type = fam.type;
      } else if (into.type != fam.type) {
        fail(
            Error::New(Sprintf("gathered metric family %s has type %s but should have %s", fam.name,
                               std::string(TypeName(fam.type)), std::string(TypeName(into.type)))));
        continue;
      } else if (into.help != fam.help) {
        fail(Error::New(Sprintf("gathered metric family %s has help %q but should have %q",
                                fam.name, fam.help, into.help)));
        continue;
      }
      auto& seen = series[fam.name];
      for (auto& m : fam.metrics) {
        // Must come before CheckMetric and SeriesKey, which both rely on labels being in name
        // order.
        std::sort(m.labels.begin(), m.labels.end(),
                  [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
        if (auto err = CheckMetric(fam, m)) {
          fail(err);
          continue;
        }
        if (!seen.insert(SeriesKey(m)).second) {
          fail(Error::New("collected metric " + SeriesText(fam.name, m) +
                          " was collected before with the same name and label values"));
          continue;
        }
        into.metrics.push_back(std::move(m));
      }
    }
  }
  if (errs) return Fail(errs);
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, fam] : families) {
    if (fam.metrics.empty()) continue;
    std::stable_sort(fam.metrics.begin(), fam.metrics.end(), LessByLabelValues);
    out.push_back(std::move(fam));
  }
  return out;
}

namespace {

// Adds the wrapper's constant labels to the inner collector's output.
class WrappingCollector final : public Collector {
 public:
  WrappingCollector(std::shared_ptr<Collector> inner, Labels labels)
      : inner_(std::move(inner)), labels_(std::move(labels)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs = inner_->Describe();
    for (auto& d : descs)
      for (const auto& [k, v] : labels_) d.const_labels.emplace(k, v);
    return descs;
  }

  Result<std::vector<MetricFamily>> Collect() const override {
    auto fams = inner_->Collect();
    if (!fams) return fams;
    for (auto& f : *fams)
      for (auto& m : f.metrics)
        for (const auto& [k, v] : labels_) {
          // Checked again for each sample, since its labels come from Collect and not from the
          // descriptors that Conflict examined. One clash fails the whole Collect.
          for (const auto& l : m.labels)
            if (l.name == k)
              return Fail(
                  Error::New(Sprintf("attempted wrapping with already existing label name %q", k)));
          m.labels.push_back({k, v});
        }
    return fams;
  }

  // The collector under any number of wrappers.
  std::shared_ptr<Collector> Unwrapped() const {
    // Recurses because nested wrapping registerers put one wrapper inside another.
    if (auto* w = dynamic_cast<const WrappingCollector*>(inner_.get())) return w->Unwrapped();
    return inner_;
  }

  // An error when a descriptor already has one of the added label names.
  Error Conflict() const {
    for (const auto& d : inner_->Describe())
      for (const auto& [k, v] : labels_) {
        const bool taken = d.const_labels.contains(k) ||
                           std::find(d.variable_labels.begin(), d.variable_labels.end(), k) !=
                               d.variable_labels.end();
        if (taken)
          return Error::New("descriptor " + DescText(d) + " is invalid: " +
                            Sprintf("attempted wrapping with already existing label name %q", k));
      }
    return {};
  }

 private:
  std::shared_ptr<Collector> inner_;
  Labels labels_;
};

class WrappingRegisterer final : public Registerer {
 public:
  WrappingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  Error Register(std::shared_ptr<Collector> collector) override {
    if (!collector)
      throw std::invalid_argument("prometheus WrappingRegisterer Register: collector is nil!");
    auto wrapped = std::make_shared<WrappingCollector>(std::move(collector), labels_);
    // Has to run before forwarding: Describe uses emplace, which would silently keep the
    // collector's own value for a clashing constant label.
    if (auto err = wrapped->Conflict()) return err;
    Error err = inner_->Register(wrapped);
    if (!err) return {};
    if (auto* are = As<AlreadyRegisteredError>(err)) {
      // The registry stores the wrapper, which the caller does not know, so the error is rebuilt
      // around the collector beneath it. When inner_ is itself a wrapping registerer, it has
      // already unwrapped the collector and the cast yields null.
      auto existing = are->Existing();
      if (auto* w = dynamic_cast<const WrappingCollector*>(existing.get()))
        existing = w->Unwrapped();
      return Error::Make<AlreadyRegisteredError>(std::move(existing));
    }
    return err;
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> inner_;
};

struct Defaults {
  std::mutex mu;
  std::shared_ptr<Registerer> registerer;
  std::shared_ptr<Gatherer> gatherer;
  // One Registry fills both slots, so metrics registered by default are also gathered by default
  // until a slot is replaced.
  Defaults() {
    auto r = std::make_shared<Registry>();
    registerer = r;
    gatherer = r;
  }
};

// The function-local static is built on first use with thread-safe initialisation, so other static
// initialisers can rely on it.
Defaults& TheDefaults() {
  static Defaults d;
  return d;
}

}  // namespace

std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner) {
  if (!inner) throw std::invalid_argument("prometheus WrapRegistererWith: registerer is nil!");
  return std::make_shared<WrappingRegisterer>(std::move(labels), std::move(inner));
}

std::shared_ptr<Registerer> DefaultRegisterer() {
  std::lock_guard lock(TheDefaults().mu);
  return TheDefaults().registerer;
}

std::shared_ptr<Gatherer> DefaultGatherer() {
  std::lock_guard lock(TheDefaults().mu);
  return TheDefaults().gatherer;
}

void SetDefaultRegisterer(std::shared_ptr<Registerer> r) {
  if (!r) throw std::invalid_argument("prometheus SetDefaultRegisterer: registerer is nil!");
  std::lock_guard lock(TheDefaults().mu);
  TheDefaults().registerer = std::move(r);
}

void SetDefaultGatherer(std::shared_ptr<Gatherer> g) {
  if (!g) throw std::invalid_argument("prometheus SetDefaultGatherer: gatherer is nil!");
  std::lock_guard lock(TheDefaults().mu);
  TheDefaults().gatherer = std::move(g);
}

}  // namespace tools::middleware::prometheus
