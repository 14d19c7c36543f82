// The IDoc side of a simulated system: segment types with their fields, IDoc
// types as trees of segments, message types, and the partners that may send
// IDocs in (the system document's "idoc" section).
#ifndef RFCSIM_IDOC_TYPES_H
#define RFCSIM_IDOC_TYPES_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace rfcsim {

// SDATA of a data record (EDI_DD40) holds at most this many characters.
constexpr std::size_t kMaxSdata = 1000;

struct IDocField {
  std::string name;
  std::string datatype = "CHAR";  // documentary: every field is text in SDATA
  std::size_t length = 0;         // in characters (UTF-16 units)
  std::size_t offset = 0;         // 0-based position in SDATA
  std::string text;
};

// A segment type (Z1ITEM) with its current definition (Z2ITEM000).
struct IDocSegmentType {
  std::string name;
  std::string definition;
  std::string text;
  std::vector<IDocField> fields;
  std::size_t length = 0;  // the end of its last field in SDATA
};

// One segment of an IDoc type's tree.
struct IDocTypeSegment {
  const IDocSegmentType* segment = nullptr;
  int parent = -1;  // index in IDocType::segments; -1 at the top
  unsigned level = 0;
  bool mandatory = false;
  unsigned long min = 0;
  unsigned long max = 1;
};

struct IDocType {
  std::string name;
  std::string text;
  // In the type's order: depth first, each segment after its parent.
  std::vector<IDocTypeSegment> segments;

  int find(const std::string& segment_type) const;
};

// A partner that may send IDocs into the system (a partner profile's inbound side).
struct IDocPartner {
  std::string type;    // LS, KU, LI, ...
  std::string number;  // the logical system, customer number, ...
  std::string port;    // the sender port its IDocs name
  std::vector<std::string> messages;
};

struct IDocSystem {
  std::string port;            // the system's own port, the receiver port of inbound IDocs
  std::string logical_system;  // the system's own partner number (type LS)
  std::map<std::string, IDocSegmentType> segments;
  std::map<std::string, IDocType> types;
  std::map<std::string, std::vector<std::string>> message_types;  // message type -> IDoc types
  std::vector<IDocPartner> partners;

  const IDocType* type(const std::string& name) const;
  const IDocSegmentType* segment(const std::string& name) const;
  const IDocPartner* partner(const std::string& type, const std::string& number) const;
};

}  // namespace rfcsim

#endif
