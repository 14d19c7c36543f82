// Descriptions a program builds itself (RfcCreateFunctionDesc, RfcAddParameter,
// RfcCreateTypeDesc, ...): serving a function that no repository describes,
// the checks of lengths and offsets, and descriptions in use.
#include <functional>
#include <string>

#include "server_test_support.h"

namespace rfcsim_test {
namespace {

// Builds function and type descriptions by hand, with lengths and offsets for both one-byte (nuc)
// and two-byte (uc) characters. The two small helpers fill the records, address_type and
// built_function assemble a complete example from them, and greet is the server function that runs
// behind it. One test serves a call through that description, others read it back and take it
// apart in the required order. BuildTest runs the steps of kBuildCases, each ending in a call that
// must be refused, and compares the code and the misuse count.
RFC_PARAMETER_DESC parameter(const std::string& name, RFCTYPE type, RFC_DIRECTION direction, unsigned nuc, unsigned uc,
                             RFC_TYPE_DESC_HANDLE line = nullptr, unsigned decimals = 0) {
  // Zeroed first, so members not assigned here are zero or null.
  RFC_PARAMETER_DESC desc{};
  put(desc.name, name);
  desc.type = type;
  desc.direction = direction;
  desc.nucLength = nuc;
  desc.ucLength = uc;
  desc.decimals = decimals;
  desc.typeDescHandle = line;
  return desc;
}

// Length and offset alternate here, first for nuc and then for uc: STREET is 10, 0, 20, 0.
// Swapping the middle two arguments still compiles, as all four are unsigned.
RFC_FIELD_DESC field(const std::string& name, RFCTYPE type, unsigned nuc, unsigned nuc_offset, unsigned uc,
                     unsigned uc_offset, RFC_TYPE_DESC_HANDLE line = nullptr) {
  RFC_FIELD_DESC desc{};
  put(desc.name, name);
  desc.type = type;
  desc.nucLength = nuc;
  desc.nucOffset = nuc_offset;
  desc.ucLength = uc;
  desc.ucOffset = uc_offset;
  desc.typeDescHandle = line;
  return desc;
}

// ZADDRESS: STREET CHAR 10 at 0/0, NUMBER INT at 12/20 (aligned to 4): 16 and 24 bytes.
RFC_TYPE_DESC_HANDLE address_type() {
  const RFC_TYPE_DESC_HANDLE type = RfcCreateTypeDesc(sap_text(u"ZADDRESS"), nullptr);
  const RFC_FIELD_DESC street = field("STREET", RFCTYPE_CHAR, 10, 0, 20, 0);
  // STREET ends at 10 and 20. Rounded up to a multiple of 4, NUMBER starts at 12 and 20 and ends
  // at 16 and 24.
  const RFC_FIELD_DESC number = field("NUMBER", RFCTYPE_INT, 4, 12, 4, 20);
  EXPECT_EQ(RfcAddTypeField(type, &street, nullptr), RFC_OK);
  EXPECT_EQ(RfcAddTypeField(type, &number, nullptr), RFC_OK);
  // Comes after the fields, since the total depends on them, and is required before a parameter
  // may use the type, as the type_without_length case shows.
  EXPECT_EQ(RfcSetTypeLength(type, 16, 24, nullptr), RFC_OK);
  return type;
}

// Z_BUILT: NAME CHAR 10 and ADDRESS (ZADDRESS) in, GREETING STRING out, LINES a table of ZADDRESS.
RFC_FUNCTION_DESC_HANDLE built_function(RFC_TYPE_DESC_HANDLE address) {
  const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_BUILT"), nullptr);
  // The structure and the table both carry the lengths of ZADDRESS, 16 and 24. A STRING is 8 and 8
  // whatever its content.
  const RFC_PARAMETER_DESC params[] = {
      parameter("NAME", RFCTYPE_CHAR, RFC_IMPORT, 10, 20),
      parameter("ADDRESS", RFCTYPE_STRUCTURE, RFC_IMPORT, 16, 24, address),
      parameter("GREETING", RFCTYPE_STRING, RFC_EXPORT, 8, 8),
      parameter("LINES", RFCTYPE_TABLE, RFC_TABLES, 16, 24, address),
  };
  for (const RFC_PARAMETER_DESC& param : params) EXPECT_EQ(RfcAddParameter(desc, &param, nullptr), RFC_OK);
  // Declared beside the parameters, but not counted as one: RfcGetParameterCount still gives 4.
  RFC_EXCEPTION_DESC unknown{};
  put(unknown.key, "UNKNOWN_STREET");
  put(unknown.message, "No such street");
  EXPECT_EQ(RfcAddException(desc, &unknown, nullptr), RFC_OK);
  return desc;
}

RFC_RC greet(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
  RFC_STRUCTURE_HANDLE address = nullptr;
  RfcGetStructure(function, sap_text(u"ADDRESS"), &address, nullptr);
  // get_chars returns the value padded with blanks, so each part is trimmed before joining. NUMBER
  // is read with 11 units, the longest text of an INT, "-2147483648".
  const std::string text = "Hello " + rtrim(get_chars(function, "NAME", 10)) + " of " +
                           rtrim(get_chars(address, "STREET", 10)) + " " + rtrim(get_chars(address, "NUMBER", 11));
  // Kept in a variable so that the pointer and the length passed to RfcSetString describe the same
  // living string.
  const std::u16string greeting = u16(text);
  // Adds to the table the client sent, so what comes back depends on the rows already in it.
  append_row(table_of(function, "LINES"), {{"STREET", "Main"}, {"NUMBER", "1"}});
  // The code of this call is the result of the whole server function, so a failure to set GREETING
  // reaches the caller.
  return RfcSetString(function, sap_text(u"GREETING"), sap_text(greeting.c_str()),
                      static_cast<unsigned>(greeting.size()), nullptr);
}

class DescriptionTest : public SimulatorTest {};

TEST_F(DescriptionTest, BuiltDescriptionServesAFunctionNoRepositoryKnows) {
  const RFC_TYPE_DESC_HANDLE address = address_type();
  const RFC_FUNCTION_DESC_HANDLE desc = built_function(address);
  // serve_with_behaviour runs whatever is stored here, so it is set before a call is served.
  behaviour() = greet;
  ASSERT_EQ(RfcInstallServerFunction(nullptr, desc, serve_with_behaviour, nullptr), RFC_OK);
  Registered server;
  // LINES is sent empty, so the single row in the answer must come from greet. The address travels
  // as a nested object and NUMBER as text.
  const Served served =
      serve_one(server.get(), "Z_BUILT",
                {{"NAME", "Ada"}, {"ADDRESS", {{"STREET", "Elm"}, {"NUMBER", "12"}}}, {"LINES", Json::array()}});
  EXPECT_EQ(served.rc, RFC_OK);
  // The table is answered among the exports although its direction is RFC_TABLES, and the INT
  // comes back as the text "1".
  EXPECT_EQ(
      served.answer,
      Json({{"exports", {{"GREETING", "Hello Ada of Elm 12"}, {"LINES", {{{"STREET", "Main"}, {"NUMBER", "1"}}}}}}}));
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(DescriptionTest, BuiltDescriptionDescribesWhatWasAdded) {
  const RFC_TYPE_DESC_HANDLE address = address_type();
  const RFC_FUNCTION_DESC_HANDLE desc = built_function(address);
  unsigned count = 0;
  ASSERT_EQ(RfcGetParameterCount(desc, &count, nullptr), RFC_OK);
  EXPECT_EQ(count, 4u);
  RFC_PARAMETER_DESC table{};
  ASSERT_EQ(RfcGetParameterDescByName(desc, sap_text(u"LINES"), &table, nullptr), RFC_OK);
  EXPECT_EQ(table.direction, RFC_TABLES);
  EXPECT_EQ(table.ucLength, 24u) << "a table is described with its line type's lengths";
  EXPECT_EQ(table.typeDescHandle, address);
  RFC_FIELD_DESC number{};
  // Indexes start at 0, so 1 is NUMBER, the field placed at 20 behind the 20 bytes of STREET.
  ASSERT_EQ(RfcGetFieldDescByIndex(address, 1, &number, nullptr), RFC_OK);
  EXPECT_EQ(number.ucOffset, 20u);
  RFC_ABAP_NAME name{};
  ASSERT_EQ(RfcGetTypeName(address, name, nullptr), RFC_OK);
  EXPECT_EQ(utf8(name), "ZADDRESS");
  ASSERT_EQ(RfcGetFunctionName(desc, name, nullptr), RFC_OK);
  EXPECT_EQ(utf8(name), "Z_BUILT");

  const RFC_FUNCTION_HANDLE function = RfcCreateFunction(desc, nullptr);
  ASSERT_NE(function, nullptr);
  // The function handle refers to the very description it was created from, not to another handle
  // with the same content.
  EXPECT_EQ(RfcDescribeFunction(function, nullptr), desc);
  Connection client;
  RFC_ERROR_INFO info{};
  // The built description is good enough for creating a function and for serving, but not for a
  // client call. That refusal is no misuse, as the count of 0 below confirms.
  EXPECT_EQ(RfcInvoke(client.get(), function, &info), RFC_NOT_SUPPORTED)
      << "calling SAP with a built description is not simulated";
  EXPECT_EQ(RfcDestroyFunction(function, nullptr), RFC_OK);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// Follows who still uses what: the installation holds the function description, and the
// description holds the type of its parameters. They can be given up only in that order.
TEST_F(DescriptionTest, DestroyedOnceNothingUsesThem) {
  const RFC_TYPE_DESC_HANDLE address = address_type();
  const RFC_FUNCTION_DESC_HANDLE desc = built_function(address);
  behaviour() = greet;
  ASSERT_EQ(RfcInstallServerFunction(nullptr, desc, serve_with_behaviour, nullptr), RFC_OK);
  // Refused without effect, so both handles stay usable and the same calls can succeed later.
  EXPECT_EQ(RfcDestroyFunctionDesc(desc, nullptr), RFC_ILLEGAL_STATE) << "installed";
  EXPECT_EQ(RfcDestroyTypeDesc(address, nullptr), RFC_ILLEGAL_STATE) << "the type of its parameters";
  EXPECT_EQ(rfcsim_misuse(), 2u);
  rfcsim_reset();  // the installation ends; the counters start again
  // The first misuse after the reset. It shows that the reset ends the installation but leaves the
  // descriptions and the link between them in place.
  EXPECT_EQ(RfcDestroyTypeDesc(address, nullptr), RFC_ILLEGAL_STATE)
      << "still the type of the description's parameters";
  // Destroying the description frees the type from its last user, so the next line may succeed.
  // Neither call changes the misuse count.
  EXPECT_EQ(RfcDestroyFunctionDesc(desc, nullptr), RFC_OK);
  EXPECT_EQ(RfcDestroyTypeDesc(address, nullptr), RFC_OK);
  EXPECT_EQ(rfcsim_misuse(), 1u);
  unsigned count = 0;
  // Each use of a destroyed handle is counted, taking misuse from 1 to 3.
  EXPECT_EQ(RfcGetParameterCount(desc, &count, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(RfcGetFieldCount(address, &count, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 3u) << "the handles are gone";
}

// A description or type that a step refuses; the step returns its code.
struct BuildCase {
  // Becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Runs inside the test, after the fixture is set up, so the handles it creates belong to that
  // test. Only the code it returns is compared.
  std::function<RFC_RC()> step;
  RFC_RC rc;
  // Total over all calls of the step, so the preparing calls must not add any. In the table, wrong
  // values cost nothing, while a null pointer, a bad handle or a wrong state counts as one.
  unsigned long misuse;
};

// Gives failure output the name of the case, as the record with its std::function has no readable
// form.
std::ostream& operator<<(std::ostream& out, const BuildCase& c) {
  return out << c.name;
}

// Starts from an empty description, so the result depends on the given parameter alone and never
// on earlier ones.
RFC_RC add_to_new(const RFC_PARAMETER_DESC& param) {
  return RfcAddParameter(RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr), &param, nullptr);
}

// The first result is ignored, so param has to be valid; otherwise the second call would be
// refused for its value and not for the repeated name.
RFC_RC add_twice(const RFC_PARAMETER_DESC& param) {
  const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr);
  RfcAddParameter(desc, &param, nullptr);
  return RfcAddParameter(desc, &param, nullptr);
}

// Correct in itself, 10 characters in 10 and 20 bytes. Where a case adds it, a refusal must
// therefore come from the description's state or from the repeated name.
const RFC_PARAMETER_DESC kChar10 = parameter("P", RFCTYPE_CHAR, RFC_IMPORT, 10, 20);

// The first cases each break one length rule: CHAR 10 needs 20 uc bytes, INT 4 and 4, DATE 8 and
// 16, and a BCD of 3 bytes has 5 digits, too few for 6 decimals. A structure without a type fails
// on its null handle, hence the different code and the counted misuse. The steps are lambdas so
// that nothing is built until the test runs.
const BuildCase kBuildCases[] = {
    {"char_lengths", [] { return add_to_new(parameter("P", RFCTYPE_CHAR, RFC_IMPORT, 10, 10)); }, RFC_INVALID_PARAMETER,
     0},
    {"int_lengths", [] { return add_to_new(parameter("P", RFCTYPE_INT, RFC_IMPORT, 8, 8)); }, RFC_INVALID_PARAMETER, 0},
    {"date_lengths", [] { return add_to_new(parameter("P", RFCTYPE_DATE, RFC_IMPORT, 8, 8)); }, RFC_INVALID_PARAMETER,
     0},
    {"bcd_decimals", [] { return add_to_new(parameter("P", RFCTYPE_BCD, RFC_IMPORT, 3, 3, nullptr, 6)); },
     RFC_INVALID_PARAMETER, 0},
    {"empty_char", [] { return add_to_new(parameter("P", RFCTYPE_CHAR, RFC_IMPORT, 0, 0)); }, RFC_INVALID_PARAMETER, 0},
    {"empty_name", [] { return add_to_new(parameter("", RFCTYPE_INT, RFC_IMPORT, 4, 4)); }, RFC_INVALID_PARAMETER, 0},
    {"unknown_direction", [] { return add_to_new(parameter("P", RFCTYPE_INT, static_cast<RFC_DIRECTION>(5), 4, 4)); },
     RFC_INVALID_PARAMETER, 0},
    {"tables_of_char", [] { return add_to_new(parameter("P", RFCTYPE_CHAR, RFC_TABLES, 10, 20)); },
     RFC_INVALID_PARAMETER, 0},
    {"duplicate_parameter", [] { return add_twice(kChar10); }, RFC_INVALID_PARAMETER, 0},
    {"decfloat_not_simulated", [] { return add_to_new(parameter("P", RFCTYPE_DECF16, RFC_IMPORT, 8, 8)); },
     RFC_NOT_SUPPORTED, 0},
    {"structure_without_type", [] { return add_to_new(parameter("P", RFCTYPE_STRUCTURE, RFC_IMPORT, 8, 8)); },
     RFC_INVALID_HANDLE, 1},
    {"type_without_length",
     [] {
       // The type gets a field but no RfcSetTypeLength. The parameter's 4 and 4 match that field,
       // so the missing length is what remains to refuse.
       const RFC_TYPE_DESC_HANDLE type = RfcCreateTypeDesc(sap_text(u"ZOPEN"), nullptr);
       const RFC_FIELD_DESC n = field("N", RFCTYPE_INT, 4, 0, 4, 0);
       RfcAddTypeField(type, &n, nullptr);
       return add_to_new(parameter("P", RFCTYPE_STRUCTURE, RFC_IMPORT, 4, 4, type));
     },
     RFC_ILLEGAL_STATE, 1},
    {"field_offset_unaligned",
     [] {
       const RFC_TYPE_DESC_HANDLE type = RfcCreateTypeDesc(sap_text(u"ZLINE"), nullptr);
       const RFC_FIELD_DESC c = field("C", RFCTYPE_CHAR, 3, 0, 6, 0);
       // C ends at 3 and 6, and N is placed directly behind it. An INT has to start at a multiple
       // of 4, here 4 and 8.
       const RFC_FIELD_DESC n = field("N", RFCTYPE_INT, 4, 3, 4, 6);
       RfcAddTypeField(type, &c, nullptr);
       return RfcAddTypeField(type, &n, nullptr);
     },
     RFC_INVALID_PARAMETER, 0},
    {"type_length_unpadded",
     [] {
       const RFC_TYPE_DESC_HANDLE type = RfcCreateTypeDesc(sap_text(u"ZLINE"), nullptr);
       const RFC_FIELD_DESC f = field("F", RFCTYPE_FLOAT, 8, 0, 8, 0);
       const RFC_FIELD_DESC c = field("C", RFCTYPE_CHAR, 1, 8, 2, 8);
       RfcAddTypeField(type, &f, nullptr);
       RfcAddTypeField(type, &c, nullptr);
       // C ends at 9 and 10, but the FLOAT aligns the whole type to 8, so the length has to be
       // rounded up to 16 and 16. Without that, the next row of a table would start misaligned.
       return RfcSetTypeLength(type, 9, 10, nullptr);
     },
     RFC_INVALID_PARAMETER, 0},
    {"type_without_fields",
     [] { return RfcSetTypeLength(RfcCreateTypeDesc(sap_text(u"ZNONE"), nullptr), 0, 0, nullptr); },
     RFC_INVALID_PARAMETER, 0},
    {"duplicate_exception",
     [] {
       const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr);
       RFC_EXCEPTION_DESC exception{};
       put(exception.key, "FAILED");
       RfcAddException(desc, &exception, nullptr);
       // Refused because the key FAILED is already there, as with a repeated parameter name.
       return RfcAddException(desc, &exception, nullptr);
     },
     RFC_INVALID_PARAMETER, 0},
    {"null_parameter",
     [] { return RfcAddParameter(RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr), nullptr, nullptr); },
     RFC_INVALID_PARAMETER, 1},
    {"function_name_too_long",
     [] {
       // The name has 31 characters, one more than an ABAP function name may have. The call
       // returns a handle and no code, so a null result is translated into the code the table
       // expects.
       return RfcCreateFunctionDesc(sap_text(u"Z_THIRTY_ONE_CHARACTERS_LONG_XY"), nullptr) == nullptr
                  ? RFC_INVALID_PARAMETER
                  : RFC_OK;
     },
     RFC_INVALID_PARAMETER, 0},
    {"add_to_repository_description",
     [] {
       Connection repository;
       // The description comes from the connected system, not from RfcCreateFunctionDesc, and
       // can't be extended by the program. kChar10 is valid, so its value is not what is refused.
       return RfcAddParameter(describe(repository.get(), "Z_PY_ADD"), &kChar10, nullptr);
     },
     RFC_ILLEGAL_STATE, 1},
    {"destroy_repository_description",
     [] {
       Connection repository;
       // Destroying is limited to descriptions the program built, even while the connection is
       // still open.
       return RfcDestroyFunctionDesc(describe(repository.get(), "Z_PY_ADD"), nullptr);
     },
     RFC_ILLEGAL_STATE, 1},
    {"add_while_a_function_handle_lives",
     [] {
       const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr);
       const RFC_FUNCTION_HANDLE function = RfcCreateFunction(desc, nullptr);
       // A living function handle freezes its description. The code is kept in rc because the
       // function must be destroyed before returning.
       const RFC_RC rc = RfcAddParameter(desc, &kChar10, nullptr);
       RfcDestroyFunction(function, nullptr);
       return rc;
     },
     RFC_ILLEGAL_STATE, 1},
    {"add_once_installed",
     [] {
       const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr);
       // Installing alone freezes the description: here no function handle exists and no call is
       // served.
       RfcInstallServerFunction(nullptr, desc, serve_with_behaviour, nullptr);
       return RfcAddParameter(desc, &kChar10, nullptr);
     },
     RFC_ILLEGAL_STATE, 1},
    {"field_added_to_a_type_in_use",
     [] {
       const RFC_TYPE_DESC_HANDLE address = address_type();
       // Makes the type part of a description, which is what locks it. The result is not checked
       // here; if this call were refused, the misuse count could give it away.
       add_to_new(parameter("P", RFCTYPE_STRUCTURE, RFC_IMPORT, 16, 24, address));
       // Starts at 16 and 24, right behind NUMBER and at multiples of 4, so its placement gives no
       // reason to refuse it.
       const RFC_FIELD_DESC extra = field("EXTRA", RFCTYPE_INT, 4, 16, 4, 24);
       return RfcAddTypeField(address, &extra, nullptr);
     },
     RFC_ILLEGAL_STATE, 1},
};

class BuildTest : public DescriptionTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildTest, IsRefused) {
  const BuildCase& c = GetParam();
  // The step has to run before the counter is read, as it is what raises it.
  EXPECT_EQ(c.step(), c.rc);
  EXPECT_EQ(rfcsim_misuse(), c.misuse);
}

// Names the tests after their case, so one can be selected with a filter and keeps its name when
// rows are added.
INSTANTIATE_TEST_SUITE_P(Steps, BuildTest, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DescriptionTest, ParameterOfTheWrongLengthIsExplained) {
  RFC_ERROR_INFO info{};
  const RFC_PARAMETER_DESC short_char = parameter("P", RFCTYPE_CHAR, RFC_IMPORT, 10, 10);
  EXPECT_EQ(RfcAddParameter(RfcCreateFunctionDesc(sap_text(u"Z_NEW"), nullptr), &short_char, &info),
            RFC_INVALID_PARAMETER);
  // The message names the parameter and lists given before expected lengths, each as nuc/uc, so a
  // caller can see which half is wrong.
  EXPECT_EQ(message_of(info), "'P' of type CHAR: lengths 10/10 given, 10/20 expected (nucLength/ucLength)");
  // Offset 2 is not a multiple of 4, but the message expects 0 rather than 4: the expected offset
  // follows from the end of the preceding field, and this is the first one.
  const RFC_FIELD_DESC shifted = field("N", RFCTYPE_INT, 4, 2, 4, 2);
  EXPECT_EQ(RfcAddTypeField(RfcCreateTypeDesc(sap_text(u"ZLINE"), nullptr), &shifted, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(info),
            "Field 'N': offsets 2/2 given, 0/0 expected (nucOffset/ucOffset, aligned to the field's type)");
}

}  // namespace
}  // namespace rfcsim_test
