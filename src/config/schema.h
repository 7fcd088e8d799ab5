// The key tables of the configuration record and its sub-records (see zell/schema.h).
#pragma once

#include "config/config.h"
#include "zell/schema.h"

namespace quorvane::zell {

// The trust bridge's run-time switch reads and writes like a bool.
template <>
struct Codec<config::AtomicBool> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return "bool"; }
  static Status Unpack(config::AtomicBool& v, const ConfigNode& node, const std::string& path,
                       UnpackState& st) {
    bool b = false;
    if (Status s = Codec<bool>::Unpack(b, node, path, st); !s.ok()) return s;
    v.store(b);
    return OkStatus();
  }
  static ConfigNode ToNode(const config::AtomicBool& v) { return Codec<bool>::ToNode(v.load()); }
  static void Text(const config::AtomicBool& v, std::string& out) {
    Codec<bool>::Text(v.load(), out);
  }
};

}  // namespace quorvane::zell

namespace quorvane::config {

const zell::RecordSchema& SchemaOf(const Config*);
const zell::RecordSchema& SchemaOf(const AlgoCoefficients*);
const zell::RecordSchema& SchemaOf(const ExtendedStepLimits*);
const zell::RecordSchema& SchemaOf(const C37238Config*);
const zell::RecordSchema& SchemaOf(const PPSPin*);
const zell::RecordSchema& SchemaOf(const ClockConfig*);
const zell::RecordSchema& SchemaOf(const ExternalDevice*);
const zell::RecordSchema& SchemaOf(const TaasCustomerConfig*);
const zell::RecordSchema& SchemaOf(const TaasTemplateConfig*);
const zell::RecordSchema& SchemaOf(const HardwareBaseboard*);
const zell::RecordSchema& SchemaOf(const HardwareClockGen*);
const zell::RecordSchema& SchemaOf(const HardwareGnssReceiver*);
const zell::RecordSchema& SchemaOf(const HardwareHalvecta*);
const zell::RecordSchema& SchemaOf(const HardwareConfig*);

// The table of Config: every key below `quorvane`, in record order.
inline const zell::RecordSchema& ConfigSchema() { return SchemaOf(static_cast<Config*>(nullptr)); }

}  // namespace quorvane::config
