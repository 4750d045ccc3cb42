#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A strict JSON reader for the tests (RFC 8259): one value and nothing
// after it but white space, no trailing commas, no comments, no NaN,
// strings without raw control characters and valid escapes, duplicate
// keys refused. Enough to hold every answer of the web routes to the rule.
namespace strict_json {

struct Value {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  bool Has(const std::string& key) const { return members.count(key) != 0; }
  const Value& operator[](const std::string& key) const {
    static const Value none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  const Value& operator[](size_t i) const { return items.at(i); }
};

class Reader {
 public:
  explicit Reader(const std::string& text) : s(text) {}
  // False with the place and reason in *why.
  bool Parse(Value* out, std::string* why) {
    at = 0;
    if (!ReadValue(out, 0)) {
      *why = problem + " at byte " + std::to_string(at);
      return false;
    }
    Space();
    if (at != s.size()) {
      *why = "text after the value at byte " + std::to_string(at);
      return false;
    }
    return true;
  }

 private:
  bool Fail(const char* why) {
    problem = why;
    return false;
  }
  void Space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool Literal(const char* word) {
    const std::string w(word);
    if (s.compare(at, w.size(), w) != 0) return Fail("unknown literal");
    at += w.size();
    return true;
  }
  bool ReadValue(Value* v, int depth) {
    if (depth > 64) return Fail("nested too deep");
    Space();
    if (at >= s.size()) return Fail("value expected");
    const char c = s[at];
    if (c == '{') return ReadObject(v, depth);
    if (c == '[') return ReadArray(v, depth);
    if (c == '"') {
      v->type = Value::String;
      return ReadString(&v->text);
    }
    if (c == 't') {
      v->type = Value::Bool;
      v->boolean = true;
      return Literal("true");
    }
    if (c == 'f') {
      v->type = Value::Bool;
      return Literal("false");
    }
    if (c == 'n') return Literal("null");
    return ReadNumber(v);
  }
  bool ReadNumber(Value* v) {
    const size_t start = at;
    if (at < s.size() && s[at] == '-') ++at;
    if (at >= s.size() || !isdigit(static_cast<unsigned char>(s[at]))) return Fail("bad number");
    if (s[at] == '0') {
      ++at;
    } else {
      while (at < s.size() && isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (at >= s.size() || !isdigit(static_cast<unsigned char>(s[at]))) return Fail("bad fraction");
      while (at < s.size() && isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      if (at >= s.size() || !isdigit(static_cast<unsigned char>(s[at]))) return Fail("bad exponent");
      while (at < s.size() && isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    v->type = Value::Number;
    v->number = std::strtod(s.substr(start, at - start).c_str(), nullptr);
    if (!std::isfinite(v->number)) return Fail("number out of range");
    return true;
  }
  bool Hex4(unsigned* out) {
    if (at + 4 > s.size()) return Fail("short \\u escape");
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      *out <<= 4;
      if (c >= '0' && c <= '9') *out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') *out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *out |= static_cast<unsigned>(c - 'A' + 10);
      else return Fail("bad \\u escape");
    }
    return true;
  }
  bool ReadString(std::string* out) {
    ++at;  // the quote
    while (true) {
      if (at >= s.size()) return Fail("unended string");
      const unsigned char c = static_cast<unsigned char>(s[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return Fail("raw control character in a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++at;
        continue;
      }
      ++at;
      if (at >= s.size()) return Fail("unended escape");
      const char e = s[at++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdfff) return Fail("lone surrogate");  // none are written
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          } else {
            out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }
  bool ReadArray(Value* v, int depth) {
    v->type = Value::Array;
    ++at;
    Space();
    if (at < s.size() && s[at] == ']') {
      ++at;
      return true;
    }
    while (true) {
      Value item;
      if (!ReadValue(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Space();
      if (at >= s.size()) return Fail("unended array");
      if (s[at] == ',') {
        ++at;
        continue;
      }
      if (s[at] == ']') {
        ++at;
        return true;
      }
      return Fail("',' or ']' expected");
    }
  }
  bool ReadObject(Value* v, int depth) {
    v->type = Value::Object;
    ++at;
    Space();
    if (at < s.size() && s[at] == '}') {
      ++at;
      return true;
    }
    while (true) {
      Space();
      if (at >= s.size() || s[at] != '"') return Fail("key expected");
      std::string key;
      if (!ReadString(&key)) return false;
      Space();
      if (at >= s.size() || s[at] != ':') return Fail("':' expected");
      ++at;
      Value item;
      if (!ReadValue(&item, depth + 1)) return false;
      if (!v->members.emplace(key, std::move(item)).second) return Fail("duplicate key");
      Space();
      if (at >= s.size()) return Fail("unended object");
      if (s[at] == ',') {
        ++at;
        continue;
      }
      if (s[at] == '}') {
        ++at;
        return true;
      }
      return Fail("',' or '}' expected");
    }
  }

  const std::string& s;
  size_t at = 0;
  std::string problem;
};

// text parsed strictly; false with the reason in *why.
inline bool Parse(const std::string& text, Value* out, std::string* why) {
  return Reader(text).Parse(out, why);
}

}  // namespace strict_json
