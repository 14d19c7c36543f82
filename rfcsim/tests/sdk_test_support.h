// Helpers for the stand-in's tests: text conversion, RAII handles, short SDK calls.
#ifndef RFCSIM_SDK_TEST_SUPPORT_H
#define RFCSIM_SDK_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rfcsim.h"
#include "sapnwrfc.h"
#include "text.h"

namespace rfcsim_test {

// Test text is char16_t; it crosses to the SDK's SAP_UC (char16_t, or an
// unsigned short in older releases) only through the library's own helpers.
using rfcsim::sap_text;

inline std::u16string u16(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

inline std::string utf8(const char16_t* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

inline std::string utf8(const SAP_UC* zero_terminated) {
  const char16_t* text = rfcsim::u16(zero_terminated);
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return utf8(text, n);
}

inline std::string rtrim(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline std::string key_of(const RFC_ERROR_INFO& info) {
  return utf8(info.key);
}
inline std::string message_of(const RFC_ERROR_INFO& info) {
  return utf8(info.message);
}

// Every test starts from the built-in system with no faults and zero counters.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { rfcsim_reset(); }
  void TearDown() override { rfcsim_reset(); }
};

inline RFC_CONNECTION_HANDLE open_connection(const std::string& user = "DEVELOPER",
                                             const std::string& passwd = "developer",
                                             const std::string& host = "localhost", const std::string& sysnr = "00",
                                             RFC_ERROR_INFO* info = nullptr) {
  const std::u16string names[] = {u"user", u"passwd", u"ashost", u"sysnr"};
  const std::u16string values[] = {u16(user), u16(passwd), u16(host), u16(sysnr)};
  RFC_CONNECTION_PARAMETER params[4];
  for (int i = 0; i < 4; ++i) params[i] = {sap_text(names[i].c_str()), sap_text(values[i].c_str())};
  return RfcOpenConnection(params, 4, info);
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Connection parameters in the SDK's form; the texts live as long as the list.
class ParamList {
 public:
  explicit ParamList(const Params& given) {
    for (const auto& param : given) {
      texts_.push_back(u16(param.first));
      texts_.push_back(u16(param.second));
    }
    for (std::size_t i = 0; i < texts_.size(); i += 2) {
      params_.push_back({sap_text(texts_[i].c_str()), sap_text(texts_[i + 1].c_str())});
    }
  }
  const RFC_CONNECTION_PARAMETER* data() const { return params_.data(); }
  unsigned size() const { return static_cast<unsigned>(params_.size()); }

 private:
  std::vector<std::u16string> texts_;
  std::vector<RFC_CONNECTION_PARAMETER> params_;
};

// A folder of its own for sapnwrfc.ini files; removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/rfcsim-test-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TempFolder() {
    std::remove(ini().c_str());
    rmdir(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string ini() const { return path_ + "/sapnwrfc.ini"; }
  void write_ini(const std::string& text) const { std::ofstream(ini()) << text; }

 private:
  std::string path_;
};

class Connection {
 public:
  Connection() : handle_(open_connection()) {}
  Connection(const std::string& user, const std::string& passwd) : handle_(open_connection(user, passwd)) {}
  // Also a connection that the library closed after a failure: its handle's memory is held until closed.
  ~Connection() {
    if (handle_ != nullptr) RfcCloseConnection(handle_, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  RFC_CONNECTION_HANDLE get() const { return handle_; }

 private:
  RFC_CONNECTION_HANDLE handle_;
};

inline RFC_FUNCTION_DESC_HANDLE describe(RFC_CONNECTION_HANDLE connection, const std::string& name) {
  return RfcGetFunctionDesc(connection, sap_text(u16(name).c_str()), nullptr);
}

class Function {
 public:
  Function(RFC_CONNECTION_HANDLE connection, const std::string& name)
      : desc_(describe(connection, name)), handle_(desc_ ? RfcCreateFunction(desc_, nullptr) : nullptr) {}
  ~Function() {
    if (handle_ != nullptr) RfcDestroyFunction(handle_, nullptr);
  }
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;
  RFC_FUNCTION_HANDLE get() const { return handle_; }
  RFC_FUNCTION_DESC_HANDLE desc() const { return desc_; }
  // Destroyed by the test itself.
  RFC_FUNCTION_HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  RFC_FUNCTION_DESC_HANDLE desc_;
  RFC_FUNCTION_HANDLE handle_;
};

inline RFC_RC set_chars(DATA_CONTAINER_HANDLE container, const std::string& name, const std::string& value,
                        RFC_ERROR_INFO* info = nullptr) {
  const std::u16string text = u16(value);
  return RfcSetChars(container, sap_text(u16(name).c_str()), sap_text(text.data()), static_cast<unsigned>(text.size()),
                     info);
}

// The buffer as RfcGetChars left it (length units), or the return code's name on failure.
inline std::string get_chars(DATA_CONTAINER_HANDLE container, const std::string& name, unsigned length = 1024,
                             RFC_RC* rc_out = nullptr) {
  std::vector<char16_t> buffer(length + 1, u'#');
  const RFC_RC rc = RfcGetChars(container, sap_text(u16(name).c_str()), sap_text(buffer.data()), length, nullptr);
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != RFC_OK) return "<rc " + std::to_string(rc) + ">";
  return utf8(buffer.data(), length);
}

inline RFC_TABLE_HANDLE table_of(DATA_CONTAINER_HANDLE container, const std::string& name) {
  RFC_TABLE_HANDLE table = nullptr;
  RfcGetTable(container, sap_text(u16(name).c_str()), &table, nullptr);
  return table;
}

inline unsigned row_count(RFC_TABLE_HANDLE table) {
  unsigned count = 0;
  RfcGetRowCount(table, &count, nullptr);
  return count;
}

inline std::string hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

// The bytes of a BYTE field through RfcGetBytes (length: the buffer given), as hex.
inline std::string get_bytes(DATA_CONTAINER_HANDLE container, const std::string& name, unsigned length) {
  std::vector<unsigned char> buffer(length);
  const RFC_RC rc = RfcGetBytes(container, sap_text(u16(name).c_str()), buffer.data(), length, nullptr);
  if (rc != RFC_OK) return "<rc " + std::to_string(rc) + ">";
  return hex(buffer);
}

// The value of an XSTRING (or BYTE) field through RfcGetXString, as hex.
inline std::string get_xstring(DATA_CONTAINER_HANDLE container, const std::string& name) {
  unsigned length = 0;
  RFC_RC rc = RfcGetXString(container, sap_text(u16(name).c_str()), nullptr, 0, &length, nullptr);
  if (rc != RFC_OK && rc != RFC_BUFFER_TOO_SMALL) return "<rc " + std::to_string(rc) + ">";
  std::vector<unsigned char> buffer(length);
  rc = RfcGetXString(container, sap_text(u16(name).c_str()), buffer.data(), length, &length, nullptr);
  if (rc != RFC_OK) return "<rc " + std::to_string(rc) + ">";
  return hex(buffer);
}

// A value through RfcGetStringLength and RfcGetString, whole. The length
// counts bytes for an XSTRING, whose text form has two characters per byte:
// a buffer too small is answered with the length needed, and used.
inline std::string get_string(DATA_CONTAINER_HANDLE container, const std::string& name) {
  unsigned length = 0;
  RFC_RC rc = RfcGetStringLength(container, sap_text(u16(name).c_str()), &length, nullptr);
  if (rc != RFC_OK) return "<rc " + std::to_string(rc) + ">";
  unsigned size = length + 1;
  std::vector<char16_t> buffer;
  do {
    buffer.assign(size, u'#');
    rc = RfcGetString(container, sap_text(u16(name).c_str()), sap_text(buffer.data()), size, &length, nullptr);
    size = length;
  } while (rc == RFC_BUFFER_TOO_SMALL && buffer.size() < size);
  if (rc != RFC_OK) return "<rc " + std::to_string(rc) + ">";
  return utf8(buffer.data(), length);
}

// Injects rc into the next call of the SDK function, makes the call, and
// checks that it failed as injected, was counted, and changed nothing observe sees.
template <typename MakeCall, typename Observe>
void expect_injected(const char* function, RFC_RC rc, MakeCall call, Observe observe, RFC_ERROR_INFO& info) {
  const std::string before = observe();
  ASSERT_EQ(rfcsim_fail(function, 1, rc), 0);
  const unsigned long calls = rfcsim_calls(function);
  EXPECT_EQ(call(&info), rc);
  EXPECT_EQ(rfcsim_calls(function), calls + 1) << "injected calls are counted";
  EXPECT_EQ(info.code, rc);
  EXPECT_EQ(key_of(info), "RFCSIM_INJECTED");
  EXPECT_NE(message_of(info).find(function), std::string::npos) << message_of(info);
  EXPECT_EQ(observe(), before);
}

using Row = std::map<std::string, std::string>;

// A field's value the way the module reads it: BYTE with RfcGetBytes and
// XSTRING with RfcGetXString (as hex), STRING with RfcGetStringLength and
// RfcGetString, the rest with RfcGetChars and a generous buffer.
inline std::string read_value(DATA_CONTAINER_HANDLE container, const RFC_FIELD_DESC& desc) {
  const std::string name = utf8(desc.name);
  switch (desc.type) {
    case RFCTYPE_BYTE: return get_bytes(container, name, desc.ucLength);
    case RFCTYPE_XSTRING: return get_xstring(container, name);
    case RFCTYPE_STRING: return get_string(container, name);
    default: return get_chars(container, name, 2048);
  }
}

// Reads a table the way the module does; values right-trimmed.
inline std::vector<Row> read_rows(RFC_TABLE_HANDLE table) {
  std::vector<Row> rows;
  RFC_TYPE_DESC_HANDLE type = RfcGetRowType(table, nullptr);
  unsigned fields = 0;
  RfcGetFieldCount(type, &fields, nullptr);
  std::vector<RFC_FIELD_DESC> descs(fields);
  for (unsigned j = 0; j < fields; ++j) RfcGetFieldDescByIndex(type, j, &descs[j], nullptr);
  for (unsigned r = 0; r < row_count(table); ++r) {
    EXPECT_EQ(RfcMoveTo(table, r, nullptr), RFC_OK);
    RFC_STRUCTURE_HANDLE row = RfcGetCurrentRow(table, nullptr);
    Row values;
    for (const RFC_FIELD_DESC& desc : descs) {
      if (desc.type != RFCTYPE_TABLE && desc.type != RFCTYPE_STRUCTURE) {
        values[utf8(desc.name)] = rtrim(read_value(row, desc));
      }
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

inline RFC_STRUCTURE_HANDLE append_row(RFC_TABLE_HANDLE table, const Row& values) {
  RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table, nullptr);
  for (const auto& value : values) EXPECT_EQ(set_chars(row, value.first, value.second), RFC_OK) << value.first;
  return row;
}

}  // namespace rfcsim_test

#endif
