#include "config/json_codec.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/utf8.h"
#include "config/json_input.h"

namespace config {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------------------------
// Writer

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  common::appendHex(out, code, 4);
}

// JSON string with HTML-safe escaping, so the file can be pasted into a page or a log
// viewer without its content being taken for markup.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const common::CodePoint d = common::decodeUtf8(s, i);
      if (!d.valid) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028/U+2029 are line terminators to JavaScript; keep them out of the raw text.
      if (d.cp == 0x2028 || d.cp == 0x2029) {
        appendUnicodeEscape(out, d.cp);
      } else {
        out.append(s.substr(i, d.len));
      }
      i += d.len;
      continue;
    }
    if (const std::string_view e = common::sharedEscape(c); !e.empty()) {
      out += e;
      ++i;
      continue;
    }
    switch (c) {
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// Reader

enum class Field { kIgnored, kApiKey, kWatchFolders };
enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };

const char* typeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBoolean:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

// Compares a member name with a lower-case ASCII name under simple case folding.
bool foldEquals(std::string_view name, std::string_view lowerAscii) {
  return common::equalsAsciiIgnoringCase(name, lowerAscii, common::CaseMapping::kSimpleFolding);
}

Field classifyMember(std::string_view name) {
  if (name == "api_key") return Field::kApiKey;
  if (name == "watch_folders") return Field::kWatchFolders;
  if (foldEquals(name, "api_key")) return Field::kApiKey;
  if (foldEquals(name, "watch_folders")) return Field::kWatchFolders;
  return Field::kIgnored;
}

// "line L, column C (byte B)" for a byte offset of the file: lines counted from 1, columns in
// bytes from 1, the offset from 0.
std::string positionText(std::string_view original, size_t offset) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (original[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return common::cat("line ", line, ", column ", offset - lineStart + 1, " (byte ", offset, ")");
}

// The kind of a syntax error, in the library's words but without the text it quotes from the
// file. Its message reads "[json.exception.parse_error.101] parse error at line L, column C:
// syntax error while parsing CONTEXT - DETAIL[; expected TOKEN]", where DETAIL is either
// "unexpected TOKEN" or, for a token it could not read, "PROBLEM; last read: 'TEXT'". All of it
// is the library's fixed wording except TEXT, the token as read so far (a truncated API key, a
// whole 10 MB string), which is exactly `lastToken`: that lets it be cut out whatever bytes it
// holds. Should the message ever not have this shape, only the part before any quote is kept.
std::string syntaxErrorKind(std::string_view what, std::string_view lastToken) {
  constexpr std::string_view kDetail = " - ";
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t detail = what.find(kDetail);
  if (detail == std::string_view::npos) return "invalid text";
  const std::string_view rest = what.substr(detail + kDetail.size());
  const size_t quote = rest.find(kLastRead);
  if (quote == std::string_view::npos) return std::string(rest);
  std::string kind(rest.substr(0, quote));
  const std::string_view quoted = rest.substr(quote + kLastRead.size());
  if (quoted.starts_with(lastToken) && quoted.substr(lastToken.size(), 1) == "'") {
    kind.append(quoted.substr(lastToken.size() + 1));
  }
  return kind;
}

// SAX handler building the record. It keeps only counters, never recursion, so nesting depth
// is bounded by memory alone. A type fault does not stop the parse: a syntax error later in
// the text is the more basic fault and is the one reported.
class ConfigReader {
 public:
  // `original` is the file as read, for the positions in error texts.
  explicit ConfigReader(std::string_view original) : original_(original) {}

  bool null() { return value(Type::kNull, nullptr); }
  bool boolean(bool) { return value(Type::kBoolean, nullptr); }
  bool number_integer(Json::number_integer_t) { return value(Type::kNumber, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return value(Type::kNumber, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return value(Type::kNumber, nullptr);
  }
  bool string(Json::string_t& s) { return value(Type::kString, &s); }
  bool binary(Json::binary_t&) { return true; }  // not produced from JSON text

  bool start_object(std::size_t) {
    value(Type::kObject, nullptr);
    ++depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1 && topIsObject_) field_ = classifyMember(name);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(Type::kArray, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1 && inFolders_) {
      cfg_.WatchFolders = std::move(folders_);
      folders_.clear();
      inFolders_ = false;
    }
    return true;
  }

  // Only the position and the kind of the fault go into the text, never any of the file's
  // text: the token in question may be the API key.
  bool parse_error(std::size_t position, const std::string& lastToken, const Json::exception& ex) {
    // The library counts the bytes read including the one it failed on (the end of the
    // input counts as one), so the fault is at the byte before.
    const size_t prepared = position > 0 ? position - 1 : 0;
    const std::string kind =
        ex.id == 101 ? syntaxErrorKind(ex.what(), lastToken) : std::string("number out of range");
    syntaxError_ = "syntax error at " +
                   positionText(original_, originalOffset(original_, prepared)) + ": " + kind;
    return false;
  }

  common::Result<Config> finish(bool parsed) {
    if (!syntaxError_.empty()) return common::fail(std::move(syntaxError_));
    if (!parsed) return common::fail("parse error: input rejected");
    if (!typeError_.empty()) return common::fail(std::move(typeError_));
    return std::move(cfg_);
  }

 private:
  // Called for every value, scalars and container starts alike, at the depth it appears.
  bool value(Type t, Json::string_t* s) {
    if (depth_ == 0) {
      if (t == Type::kObject) {
        topIsObject_ = true;
      } else if (t != Type::kNull) {
        typeFault(std::string("config must be a JSON object or null, got ") + typeName(t));
      }
    } else if (depth_ == 1 && topIsObject_) {
      member(t, s);
    } else if (depth_ == 2 && inFolders_) {
      folder(t, s);
    }
    return true;
  }

  void member(Type t, Json::string_t* s) {
    switch (field_) {
      case Field::kApiKey:
        if (t == Type::kString) {
          cfg_.APIKey = std::move(*s);
        } else if (t == Type::kNull) {
          cfg_.APIKey.clear();
        } else {
          typeFault(std::string("cannot unmarshal ") + typeName(t) +
                    " into field api_key of type string");
        }
        break;
      case Field::kWatchFolders:
        if (t == Type::kArray) {
          folders_.clear();
          inFolders_ = true;
        } else if (t == Type::kNull) {
          cfg_.WatchFolders.reset();
        } else {
          typeFault(std::string("watch_folders must be an array of strings or null, got ") +
                    typeName(t));
        }
        break;
      case Field::kIgnored:
        break;
    }
  }

  void folder(Type t, Json::string_t* s) {
    if (t == Type::kString) {
      folders_.push_back(std::move(*s));
    } else if (t == Type::kNull) {
      folders_.emplace_back();
    } else {
      typeFault(common::cat("watch_folders[", folders_.size(), "] must be a string or null, got ",
                            typeName(t)));
      folders_.emplace_back();  // keeps the indices of later elements right
    }
  }

  void typeFault(std::string text) {
    if (typeError_.empty()) typeError_ = std::move(text);
  }

  std::string_view original_;
  Config cfg_;
  std::vector<std::string> folders_;
  size_t depth_ = 0;
  Field field_ = Field::kIgnored;
  bool topIsObject_ = false;
  bool inFolders_ = false;
  std::string syntaxError_;
  std::string typeError_;
};

}  // namespace

std::string encodeConfig(const Config& cfg) {
  std::string out = "{\n  \"api_key\": ";
  appendJsonString(out, cfg.APIKey);
  out += ",\n  \"watch_folders\": ";
  if (!cfg.WatchFolders) {
    out += "null";
  } else if (cfg.WatchFolders->empty()) {
    out += "[]";
  } else {
    out += '[';
    const std::vector<std::string>& folders = *cfg.WatchFolders;
    for (size_t i = 0; i < folders.size(); ++i) {
      out += "\n    ";
      appendJsonString(out, folders[i]);
      if (i + 1 < folders.size()) out += ',';
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

common::Result<Config> decodeConfig(std::string_view bytes) {
  // The library skips a leading byte-order mark; the file format does not allow one.
  if (bytes.starts_with(kByteOrderMark)) {
    return common::fail(
        "syntax error at line 1, column 1 (byte 0): unexpected byte-order mark; expected '[', "
        "'{', or a literal");
  }
  try {
    const std::string text = prepareInput(bytes);
    ConfigReader reader(bytes);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &reader,
                                        Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    return reader.finish(parsed);
  } catch (const std::bad_alloc&) {
    return common::fail("cannot decode config: out of memory");
  } catch (...) {
    // The library's own texts may quote the file, so none of them is passed on.
    return common::fail("cannot decode config: internal failure");
  }
}

}  // namespace config
