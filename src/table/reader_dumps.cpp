/*
 * Recognises tables whose read ends in a runtime error of the reader, and words both the refusal
 * before a call and the explanation after one. dump_fields() collects the string and FLTP fields
 * from the dictionary; refuse_dumping_table() and rethrow_explained() then work from that record
 * alone, without asking the SAP system again. String fields can lead to a refusal, while float
 * fields serve the explanation alone, because the error they cause depends on the release.
 */
#include "table/reader_dumps.h"

#include <stdexcept>

#include "table/option_error.h"

namespace sap_rfc {

namespace {

constexpr const char* kStandardReader = "RFC_READ_TABLE";
constexpr const char* kCastKey = "ASSIGN_CASTING_ILLEGAL_CAST";
constexpr const char* kAlignmentKey = "ASSIGN_BASE_WRONG_ALIGNMENT";

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A copy of the function module that reads such tables, by name.
const NamedOption kCopy{"reader", "Z_YOUR_COPY"};

std::string way_out() {
  return "Read it with a reader that can: a copy of " + std::string(kStandardReader) +
         " installed on the SAP system that reads such tables, " + option_text(kCopy);
}

// Why the reader ended in this runtime error, when the table explains it.
std::string cause(const DumpFields& fields, const std::string& key) {
  // The key of the runtime error and a field that fits it must both be there. For another key, or
  // a table without such fields, the result is empty and the message simply names no cause.
  if (key == kCastKey && !fields.strings.empty()) {
    return ": it casts the whole line of the table, whatever fields are chosen, and the string fields " +
           listed(fields.strings) + " make it deep";
  }
  if (key == kAlignmentKey && !fields.floats.empty()) {
    return ": some releases of it cannot read a table with FLTP fields (" + listed(fields.floats) +
           "), whatever fields are chosen";
  }
  return {};
}

}  // namespace

DumpFields dump_fields(const std::string& table, const std::string& reader,
                       const std::vector<DictionaryField>& dictionary) {
  DumpFields out{table, reader, {}, {}};
  for (const DictionaryField& field : dictionary) {
    if (field.is_string()) out.strings.push_back(field.name + " (" + field.datatype + ")");
    if (field.datatype == "FLTP") out.floats.push_back(field.name);
  }
  return out;
}

bool is_standard_reader(const std::string& reader) {
  // The comparison is exact, so a copy installed under another name passes refuse_dumping_table()
  // and is called.
  return reader == kStandardReader;
}

void refuse_dumping_table(const DumpFields& fields) {
  if (!is_standard_reader(fields.reader) || fields.strings.empty()) return;
  throw OptionError("read_table: " + fields.table + " has the string fields " + listed(fields.strings) + ", and " +
                        kStandardReader + " ends in a runtime error (" + kCastKey +
                        ") on the SAP system for such a table, whatever " +
                        "fields are chosen, which would close the connection, so it was not called. " + way_out(),
                    {kCopy});
}

void rethrow_explained(const RfcError& error, const DumpFields& fields) {
  const RfcErrorInfo& info = error.info();
  // The bare throw passes on the exception being handled with its own type. Outside a handler
  // there is none, and it would end the program through std::terminate.
  if (info.group != ABAP_RUNTIME_FAILURE) throw;
  throw ExplainedRfcError("read_table: " + fields.reader + " ended in the runtime error " + info.key +
                              " on the SAP system " + "while reading " + fields.table + cause(fields, info.key) +
                              ". The runtime error closed the " + "connection (connect() opens a new one). " +
                              way_out() + ". The SAP system said: " + info.message,
                          info, {kCopy});
}

}  // namespace sap_rfc
