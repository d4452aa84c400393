// JSON by the protocol's conventions. The writer is byte-exact: members in the order the caller
// writes them (message bodies write sorted keys), no white space, "<" ">" "&" U+2028 U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. The reader reads one value from the start of a text, matches
// members to fields exactly first and then without regard to letter case, and checks types strictly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/error.h"

namespace fx {

// ---- writing ----

// Appends s as a JSON string literal (with its quotes).
void appendJsonString(std::string& out, std::string_view s);

// A small writer of objects and arrays, through the free functions below: jsonBeginObject(w);
// jsonKey(w, "a"); jsonString(w, "x"); jsonEndObject(w) gives {"a":"x"} in w.out. Keys are written as
// given; first and firstStack place the commas.
struct jsonWriter {
  std::string out;
  bool first = true;
  std::vector<bool> firstStack;
};
void jsonBeginObject(jsonWriter& w);
void jsonEndObject(jsonWriter& w);
void jsonBeginArray(jsonWriter& w);
void jsonEndArray(jsonWriter& w);
void jsonKey(jsonWriter& w, std::string_view key);
void jsonString(jsonWriter& w, std::string_view s);
void jsonInt(jsonWriter& w, long long v);
void jsonBool(jsonWriter& w, bool v);
void jsonNull(jsonWriter& w);

// ---- reading ----

using jsonDoc = nlohmann::ordered_json;

// Parses one JSON value from the start of text; what follows it is not looked at. Fails on an empty
// text, on text that is not JSON, on nesting deeper than maxDepth, and on more than maxValues values
// (every array, object, member value and element counts): a document of many tiny values takes
// some fifty times its size in memory.
error parseJsonPrefix(std::string_view text, jsonDoc& out, size_t maxDepth = 10000, size_t maxValues = SIZE_MAX);

// Field decoders. Each leaves out untouched and returns an error when the JSON type does not fit.
// A null value is handled by decodeObject (the field stays untouched) and never reaches them.
error decodeString(const jsonDoc& v, std::string& out);
error decodeInt64(const jsonDoc& v, int64_t& out);  // integers only: no fraction, no exponent, int64 range
error decodeBool(const jsonDoc& v, bool& out);
error decodeStringList(const jsonDoc& v, std::vector<std::string>& out);
error decodeStringMap(const jsonDoc& v, std::map<std::string, std::string>& out);

struct jsonField {
  std::string_view key;
  std::function<error(const jsonDoc&)> decode;
};
// Decodes an object member by member, in the document's order: each member goes to the field with
// the same key, or else to the first field whose key matches without regard to ASCII letter case;
// members without a field are ignored; null members leave their field untouched. A null v is no
// error and changes nothing; any other non-object v is an error.
error decodeObject(const jsonDoc& v, const std::vector<jsonField>& fields);

template <class T>
error decodeList(const jsonDoc& v, std::vector<T>& out, const std::function<error(const jsonDoc&, T&)>& elem) {
  if (!v.is_array())
    return makeError(errorKind::invalid, "json: cannot decode " + std::string(v.type_name()) + " into a list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!e.is_null()) {
      if (auto err = elem(e, item)) return err;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return noError();
}

}  // namespace fx
