// Encodes JSON records with the stock flexbuffers::Builder at its default settings, as a
// producer written against the FlatBuffers library would: every map gets a key vector of its
// own and only the key strings are shared.
#pragma once

#include <cstdint>
#include <vector>

#include <flatbuffers/flexbuffers.h>

#include "core/json/value.hpp"

namespace quvo::producer {

class StockWriter {
 public:
  // The FlexBuffer of an untyped vector holding `records`. Other flags than the default
  // (key strings shared) make the other layouts a stock builder can write.
  static std::vector<std::uint8_t> records(const json::Array& records,
                                           flexbuffers::BuilderFlag flags = flexbuffers::BUILDER_FLAG_SHARE_KEYS) {
    flexbuffers::Builder b(256, flags);
    b.Vector([&] {
      for (const auto& r : records) add(b, r);
    });
    b.Finish();
    return b.GetBuffer();
  }

 private:
  static void add(flexbuffers::Builder& b, const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::Null: b.Null(); return;
      case json::Value::Kind::Bool: b.Bool(v.as_bool()); return;
      case json::Value::Kind::Uint: b.UInt(v.as_uint()); return;
      case json::Value::Kind::Int: b.Int(v.as_int()); return;
      case json::Value::Kind::Float: b.Double(v.as_float()); return;
      case json::Value::Kind::String: b.String(v.as_string().data(), v.as_string().size()); return;
      case json::Value::Kind::Array:
        b.Vector([&] {
          for (const auto& e : v.as_array()) add(b, e);
        });
        return;
      case json::Value::Kind::Object:
        b.Map([&] {
          for (const auto& [k, e] : v.as_object()) {
            b.Key(k.data(), k.size());
            add(b, e);
          }
        });
        return;
    }
  }
};

}  // namespace quvo::producer
