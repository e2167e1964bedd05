// The structured, levelled logger.
//
// One line per entry, written whole under the logger's lock:
//
//   2021-01-05T10:00:00.000Z<TAB>INFO<TAB>name<TAB>message<TAB>{"key": "value", "n": 1}
//
// The name is left out when empty, the JSON object when there are no fields.
// Entries below the minimum level (Info unless told otherwise) are dropped
// before their fields are rendered.
//
//   Logger log = Logger::console();
//   Logger conn = log.named("host").with({Field::integer("id", 1)});
//   conn.warn("could not connect", {Field::error(err)});   // text and Verbose detail
//
// A `Logger` is an immutable handle; copies share the sink and its lock, and
// every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/instant.h"

namespace google::protobuf {
class Message;
}

namespace kelvo {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// One typed member of an entry's JSON object. Rendering is deferred until the
// entry is known to be written, so a dropped Debug entry costs little.
class Field {
 public:
  static Field string(std::string key, std::string value);
  static Field integer(std::string key, int64_t value);
  static Field uinteger(std::string key, uint64_t value);
  static Field boolean(std::string key, bool value);
  // Printed as standard padded base64.
  static Field bytes(std::string key, std::string value);
  // Printed in the logger's time form, in the instant's own zone.
  static Field time(std::string key, Instant value);
  // The error's text, then "<key>Verbose" with the detailed form when it differs.
  static Field error(Error value, std::string key = "error");
  // The message's one-line text form. The message must outlive the log call.
  static Field proto(std::string key, const google::protobuf::Message& value);

  // Appends `"key": value` (and the Verbose member of an error) to `out`.
  void render(std::string& out) const;

 private:
  struct Bytes {
    std::string data;
  };
  using Value = std::variant<std::string, int64_t, uint64_t, bool, Bytes, Instant, Error,
                             const google::protobuf::Message*>;
  Field(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  std::string key_;
  Value value_;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<Instant()>;

  // Writes lines to standard error, time stamps in local time, minimum Info.
  static Logger console();
  // A logger with its own sink and clock, for tests and tools.
  static Logger create(Sink sink, Clock clock, Level minLevel = Level::Info);
  // Drops everything.
  static Logger discard();

  // A child whose name is this one's, a point and `name` (just `name` when
  // this one is unnamed); an empty `name` changes nothing.
  Logger named(std::string_view name) const;
  // A child that puts `fields` before every entry's own fields.
  Logger with(std::initializer_list<Field> fields) const;

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Debug, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Info, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Warn, message, fields);
  }
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Error, message, fields);
  }

 private:
  struct Core;
  Logger(std::shared_ptr<Core> core, std::string name, std::string fixed)
      : core_(std::move(core)), name_(std::move(name)), fixed_(std::move(fixed)) {}

  std::shared_ptr<Core> core_;
  std::string name_;
  // The fixed fields, already rendered and joined by ", ".
  std::string fixed_;
};

// Appends `s` as a JSON string (quotes included) to `out`.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace kelvo
