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

// The length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal
// invalid prefix as a negative number (at least one byte).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return len;
}

// Decodes the code point of a valid sequence of `len` bytes.
std::uint32_t code_point(std::string_view s, int len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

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

std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto comma = line.find(',');
    pieces.push_back(trim_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    const int n = utf8_sequence(text);
    if (n <= 0 || !is_space(code_point(text, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Trailing: find the start of the last sequence (at most four bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto tail = text.substr(start);
    const int n = utf8_sequence(tail);
    if (n <= 0 || static_cast<std::size_t>(n) != tail.size() || !is_space(code_point(tail, n))) {
      break;
    }
    text.remove_suffix(tail.size());
  }
  return text;
}

ProgramRunner default_program_runner() {
  return [](const std::string& program, const std::vector<std::string>& args) {
    return run_process(program, args);
  };
}

HardwareSpecs detect_hardware(SystemProbe& probe, const ProgramRunner& run) {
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

  auto probe_out =
      run("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!probe_out.ok() || !probe_out->success()) return specs;
  const auto line = first_line(probe_out->stdout_text);
  if (!line) return specs;
  const auto pieces = split_commas(*line);
  if (pieces.size() < 2) return specs;
  specs.gpu = std::string(pieces[0]);
  if (const auto mib = parse_decimal(pieces[1])) specs.gpu_memory = round1(*mib / kMiBPerGb);
  return specs;
}

std::uint64_t gpu_free_memory_gb(const ProgramRunner& run) {
  auto out = run("nvidia-smi", {"--query-gpu=memory.free", "--format=csv,noheader,nounits"});
  if (!out.ok() || !out->success()) return 0;
  const auto line = first_line(out->stdout_text);
  if (!line) return 0;
  const auto mib = parse_decimal(trim_space(*line));
  if (!mib) return 0;
  const double gb = std::trunc(round1(*mib / kMiBPerGb));
  return gb > 0 ? static_cast<std::uint64_t>(gb) : 0;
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

json hardware_json(const HardwareSpecs& specs) {
  return json{{"cpu", specs.cpu},
              {"memory", specs.memory},
              {"gpu", specs.gpu},
              {"gpuMemory", specs.gpu_memory}};
}

json system_metrics_answer(const SystemMetrics& metrics, const HardwareSpecs& specs,
                           unsigned cpus_online) {
  const double total = specs.memory;
  return json{{"cpuPercent", round1(metrics.cpu_percent)},
              {"cpuCores", cpus_online == 0 ? 1u : cpus_online},
              {"memoryTotalGb", total},
              {"memoryUsedGb", round1(total * metrics.memory_percent / 100.0)},
              {"memoryPercent", round1(metrics.memory_percent)}};
}

}  // namespace zv
