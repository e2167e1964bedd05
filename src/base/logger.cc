/*
 * Builds and writes log entries. Each Field holds a typed value in a variant and renders itself as
 * a JSON member only when an entry is actually written. A Logger is a handle to a shared Core
 * (sink, clock, minimum level, lock) plus its own name and pre-rendered fixed fields. named and
 * with return new handles over the same Core. log drops entries below the minimum level, assembles
 * one tab-separated line, and hands it to the sink under the Core's lock.
 */
#include "base/logger.h"

#include <google/protobuf/message.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace kelvo {
namespace {

// Indexed by Level's underlying value, so the order must match the enum's Debug..Fatal.
constexpr std::string_view kLevelWords[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                            "DPANIC", "PANIC", "FATAL"};

// Merges several lambdas into one callable with every operator(), for std::visit in render.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 lacks aggregate deduction, and the fuzz build uses clang.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // Keep valid UTF-8; replace what is not, so the line stays valid JSON.
          size_t n = utf8Length(s, i);
          // A zero length is treated as an invalid sequence: one U+FFFD is written, and the loop
          // moves on by one byte.
          if (n == 0) {
            out += "\\ufffd";
          } else {
            out.append(s.substr(i, n));
            // Skips the rest of the sequence; the loop's own ++i steps past its last byte.
            i += n - 1;
          }
        }
    }
  }
  out += '"';
}

Field Field::string(std::string key, std::string value) {
  return Field(std::move(key), std::move(value));
}
Field Field::integer(std::string key, int64_t value) { return Field(std::move(key), value); }
Field Field::uinteger(std::string key, uint64_t value) { return Field(std::move(key), value); }
Field Field::boolean(std::string key, bool value) { return Field(std::move(key), value); }
Field Field::bytes(std::string key, std::string value) {
  return Field(std::move(key), Bytes{std::move(value)});
}
Field Field::time(std::string key, Instant value) {
  return Field(std::move(key), std::move(value));
}
Field Field::error(Error value, std::string key) { return Field(std::move(key), std::move(value)); }
Field Field::proto(std::string key, const google::protobuf::Message& value) {
  // Only the address is stored, which is why the message has to outlive the log call.
  return Field(std::move(key), &value);
}

void Field::render(std::string& out) const {
  appendJsonString(out, key_);
  out += ": ";
  std::visit(
      Overloaded{
          [&](const std::string& v) { appendJsonString(out, v); },
          [&](int64_t v) { out += std::to_string(v); },
          [&](uint64_t v) { out += std::to_string(v); },
          [&](bool v) { out += v ? "true" : "false"; },
          [&](const Bytes& v) { appendJsonString(out, base64Encode(v.data)); },
          [&](const Instant& v) { appendJsonString(out, formatLogTime(v)); },
          [&](const Error& v) {
            appendJsonString(out, v.text());
            std::string verbose = v.verbose();
            // The extra member is added only when the detail differs; key "error" gives
            // "errorVerbose".
            if (verbose != v.text()) {
              out += ", ";
              appendJsonString(out, key_ + "Verbose");
              out += ": ";
              appendJsonString(out, verbose);
            }
          },
          [&](const google::protobuf::Message* v) { appendJsonString(out, v->ShortDebugString()); },
      },
      value_);
}

// Shared by every copy and child of one logger; mu serializes calls to the sink so lines do not
// interleave.
struct Logger::Core {
  Sink sink;
  Clock clock;
  Level minLevel;
  std::mutex mu;
};

Logger Logger::console() {
  return create(
      [](std::string_view line) {
        // One write per line keeps lines of different processes whole too.
        const char* p = line.data();
        size_t left = line.size();
        // write may accept fewer bytes than asked, so the loop continues from where it stopped; an
        // error or zero-byte write drops the rest silently.
        while (left > 0) {
          ssize_t n = ::write(STDERR_FILENO, p, left);
          if (n <= 0) {
            return;
          }
          p += n;
          left -= static_cast<size_t>(n);
        }
      },
      [] { return Instant::nowLocal(); });
}

Logger Logger::create(Sink sink, Clock clock, Level minLevel) {
  auto core = std::make_shared<Core>();
  core->sink = std::move(sink);
  core->clock = std::move(clock);
  core->minLevel = minLevel;
  // The root logger has no name and no fixed fields.
  return Logger(std::move(core), "", "");
}

Logger Logger::discard() {
  // With the minimum at Fatal, only Fatal entries get past enabled, and the sink discards those
  // too.
  return create([](std::string_view) {}, [] { return Instant{}; }, Level::Fatal);
}

Logger Logger::named(std::string_view name) const {
  if (name.empty()) {
    return *this;
  }
  // Names nest with a point: "host" under "app" becomes "app.host".
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return Logger(core_, std::move(full), fixed_);
}

Logger Logger::with(std::initializer_list<Field> fields) const {
  std::string fixed = fixed_;
  for (const Field& f : fields) {
    if (!fixed.empty()) {
      fixed += ", ";
    }
    // Fixed fields are rendered once here, not again for every entry.
    f.render(fixed);
  }
  return Logger(core_, name_, std::move(fixed));
}

// Relies on the enum's order, so a higher value is more severe.
bool Logger::enabled(Level level) const { return level >= core_->minLevel; }

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  // Returning here, before the clock or any field is touched, keeps dropped entries cheap.
  if (!enabled(level)) {
    return;
  }
  std::string line = formatLogTime(core_->clock());
  line += '\t';
  line += kLevelWords[static_cast<int>(level)];
  if (!name_.empty()) {
    line += '\t';
    line += name_;
  }
  line += '\t';
  line += message;
  if (!fixed_.empty() || fields.size() > 0) {
    line += "\t{";
    line += fixed_;
    // A separator is needed before the first own field only when fixed fields already stand in the
    // object.
    bool first = fixed_.empty();
    for (const Field& f : fields) {
      if (!first) {
        line += ", ";
      }
      first = false;
      f.render(line);
    }
    line += '}';
  }
  line += '\n';
  // Only the sink call is under the lock; building the line needs no shared state and can run in
  // parallel.
  std::lock_guard lock(core_->mu);
  core_->sink(line);
}

}  // namespace kelvo
