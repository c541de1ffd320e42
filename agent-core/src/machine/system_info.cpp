#include "machine/system_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>

#include "platform/text.h"

namespace zv {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiBPerGb = 1024.0;

// A whole text as a decimal number (sign and fraction allowed); nullopt otherwise.
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The first line of a program's output, decoded, with a carriage return before the line feed
// dropped; nullopt for empty output.
std::optional<std::string> first_line(const std::string& output) {
  if (output.empty()) return std::nullopt;
  std::string text = utf8_lossy(output);
  const auto lf = text.find('\n');
  if (lf != std::string::npos) text.resize(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// No card has a million GB of memory, nor less than none: such a figure is garbage (and beyond
// 2^64 would not even fit an integer), so it counts as no reading.
constexpr double kImplausibleGb = 1e6;

}  // namespace

ProgramRunner default_program_runner() {
  return [](const std::string& program, const std::vector<std::string>& args) {
    return run_process(program, args);
  };
}

HardwareSpecs detect_hardware(SystemProbe& probe, const ProgramRunner& run,
                              const GraphicsSources& sources) {
  HardwareSpecs specs;
  const unsigned n = probe.logical_cpus();
  if (n == 0) {
    specs.cpu = "Unknown";
  } else {
    const std::string brand(trim_space(probe.cpu_brand()));
    specs.cpu =
        (brand.empty() ? std::string("Unknown") : brand) + " (" + std::to_string(n) + " cores)";
  }
  if (auto mem = probe.memory(); mem.ok()) {
    specs.memory = round1(static_cast<double>(mem->total_bytes) / kGiB);
  }

  // The registration's card as it always was: the first line of this query.
  bool nvidia = false;
  auto probe_out =
      run("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (probe_out.ok() && probe_out->success()) {
    const auto line = first_line(probe_out->stdout_text);
    const auto pieces = line ? split_commas(*line) : std::vector<std::string_view>();
    if (pieces.size() >= 2) {
      nvidia = true;
      specs.gpu = std::string(pieces[0]);
      if (const auto mib = parse_decimal(pieces[1])) {
        const double gb = round1(*mib / kMiBPerGb);
        if (gb >= 0 && gb < kImplausibleGb) specs.gpu_memory = gb;
      }
    }
  }
  // Every NVIDIA card, with what else the tool tells of each; the card above alone when the
  // fuller query fails.
  if (nvidia) {
    auto all = run("nvidia-smi", nvidia_card_query());
    if (all.ok() && all->success()) specs.cards = nvidia_graphics_cards(all->stdout_text);
    if (specs.cards.empty()) {
      GraphicsCard only;
      only.vendor = "NVIDIA";
      only.driver = "nvidia";
      only.name = specs.gpu;
      only.memory_gb = specs.gpu_memory;
      specs.cards.push_back(std::move(only));
    }
  }
  auto others = drm_graphics_cards(sources);
  if (!nvidia) {
    if (const GraphicsCard* card = registration_card(others)) {
      specs.gpu = card->name;
      specs.gpu_memory = card->memory_gb;
    }
  }
  specs.cards.insert(specs.cards.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
  return specs;
}

namespace {

// The first NVIDIA card's free memory, when the tool tells it.
std::optional<std::uint64_t> nvidia_free_memory_gb(const ProgramRunner& run) {
  auto out = run("nvidia-smi", {"--query-gpu=memory.free", "--format=csv,noheader,nounits"});
  if (!out.ok() || !out->success()) return std::nullopt;
  const auto line = first_line(out->stdout_text);
  if (!line) return std::nullopt;
  const auto mib = parse_decimal(trim_space(*line));
  if (!mib) return std::nullopt;
  const double gb = std::trunc(round1(*mib / kMiBPerGb));
  return gb > 0 && gb < kImplausibleGb ? static_cast<std::uint64_t>(gb) : 0;
}

}  // namespace

std::uint64_t gpu_free_memory_gb(const ProgramRunner& run, const GraphicsSources& sources) {
  if (auto nvidia = nvidia_free_memory_gb(run)) return *nvidia;
  double most = 0;
  for (const auto& card : drm_graphics_cards(sources)) {
    if (card.integrated) continue;
    most = std::max(most, card.free_memory_gb.value_or(card.memory_gb));
  }
  return static_cast<std::uint64_t>(std::trunc(most));
}

HardwareCache::HardwareCache(std::shared_ptr<SystemProbe> probe, ProgramRunner run)
    : probe_(std::move(probe)), run_(std::move(run)) {}

HardwareSpecs HardwareCache::get() {
  std::lock_guard lock(mutex_);
  if (!specs_) specs_ = detect_hardware(*probe_, run_);
  return *specs_;
}

SystemMetrics sample_metrics(SystemProbe& probe, std::chrono::milliseconds interval) {
  SystemMetrics m;
  auto before = probe.cpu_times();
  // sleep_until resumes after an interruption, so the whole interval passes.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + interval);
  auto after = probe.cpu_times();
  if (before.ok() && after.ok()) {
    // Processors that came or went between the samples are left out.
    const std::size_t n = std::min(before->size(), after->size());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += cpu_usage_percent((*before)[i], (*after)[i]);
    m.cpu_percent = sum / static_cast<double>(std::max<std::size_t>(n, 1));
  }
  if (auto mem = probe.memory(); mem.ok() && mem->total_bytes > 0) {
    m.memory_percent =
        static_cast<double>(mem->used_bytes) / static_cast<double>(mem->total_bytes) * 100.0;
  }
  if (auto load = probe.load_averages(); load.ok()) {
    m.load_avg_1 = load->one;
    m.load_avg_5 = load->five;
    m.load_avg_15 = load->fifteen;
  }
  if (auto up = probe.uptime_seconds(); up.ok()) m.uptime = *up;
  return m;
}

std::optional<double> hottest_gpu_temperature(std::string_view output) {
  constexpr double kColdest = -50;
  constexpr double kHottest = 200;
  std::optional<double> hottest;
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = trim_space(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    const auto value = parse_decimal(line);
    if (!value || *value < kColdest || *value > kHottest) continue;
    if (!hottest || *value > *hottest) hottest = *value;
  }
  return hottest;
}

std::optional<double> gpu_temperature() {
  // Read every few seconds: a wedged driver may cost one reading, never the gate's loop.
  RunOptions options;
  options.timeout = std::chrono::seconds(3);
  options.max_output = 64u << 10;
  return gpu_temperature(
      [&options](const std::string& program, const std::vector<std::string>& args) {
        return run_process(program, args, options);
      });
}

std::optional<double> gpu_temperature(const ProgramRunner& run, const GraphicsSources& sources) {
  std::optional<double> hottest;
  auto out = run("nvidia-smi", {"--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"});
  if (out.ok() && out->success()) hottest = hottest_gpu_temperature(out->stdout_text);
  // Read every few seconds: the cards' names (the PCI id database) are not needed for this.
  GraphicsSources unnamed = sources;
  unnamed.pci_ids.clear();
  for (const auto& card : drm_graphics_cards(unnamed)) {
    if (card.temperature_c && (!hottest || *card.temperature_c > *hottest)) {
      hottest = card.temperature_c;
    }
  }
  return hottest;
}

std::optional<double> CpuLoadMeter::read() {
  std::lock_guard lock(mutex_);
  if (!last_) {
    auto first = probe_->cpu_times();
    if (!first.ok()) return std::nullopt;
    last_ = std::move(*first);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kCpuSampleInterval);
  }
  auto now = probe_->cpu_times();
  if (!now.ok()) return std::nullopt;
  const std::size_t n = std::min(last_->size(), now->size());
  if (n == 0) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += cpu_usage_percent((*last_)[i], (*now)[i]);
  last_ = std::move(*now);
  return sum / static_cast<double>(n);
}

}  // namespace zv
