// Misuse of handles and pointers: answered with a code, counted, never a crash.
#include <functional>
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Runs one wrong use of a handle or pointer per table entry and checks the return code, the misuse
// counter and that the connection still answers. Each entry is a lambda that gets an open
// connection, does its setup with correct calls and ends in the one wrong call whose code it
// returns. The parameterized test reads the counter before and after, so a setup call that goes
// wrong as well would show as a second misuse. Two plain tests then cover the other side: correct
// use counts nothing, and recent row handles go on working.
DATA_CONTAINER_HANDLE bogus_container() {
  return reinterpret_cast<DATA_CONTAINER_HANDLE>(static_cast<std::uintptr_t>(0x1234560));
}

// The action gets a connection that is open and must still be usable when it returns, because the
// test pings it afterwards.
struct MisuseCase {
  const char* name;
  std::function<RFC_RC(RFC_CONNECTION_HANDLE)> action;
  RFC_RC expected;
};

// gtest prints a parameter through this operator, so a failing case shows its name.
std::ostream& operator<<(std::ostream& out, const MisuseCase& c) {
  return out << c.name;
}

// Lets calls that return a handle fit the table, which compares codes: null stands for
// RFC_INVALID_HANDLE, a handle for RFC_OK.
RFC_RC as_rc(const void* handle) {
  return handle == nullptr ? RFC_INVALID_HANDLE : RFC_OK;
}

// Entries expect RFC_INVALID_HANDLE when the handle itself is wrong, and RFC_INVALID_PARAMETER
// when the handles are good but a pointer argument is null. A new entry has to cause exactly one
// misuse, setup included.
const MisuseCase kCases[] = {
    {"null connection to ping", [](RFC_CONNECTION_HANDLE) { return RfcPing(nullptr, nullptr); }, RFC_INVALID_HANDLE},
    {"closed connection to ping",
     [](RFC_CONNECTION_HANDLE) {
       // A second connection is opened for closing, so the one the test pings at the end stays
       // open.
       RFC_CONNECTION_HANDLE closed = open_connection();
       RfcCloseConnection(closed, nullptr);
       return RfcPing(closed, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"closed connection closed again",
     [](RFC_CONNECTION_HANDLE) {
       RFC_CONNECTION_HANDLE closed = open_connection();
       RfcCloseConnection(closed, nullptr);
       return RfcCloseConnection(closed, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"closed connection to invoke",
     [](RFC_CONNECTION_HANDLE open) {
       // The function comes from the open connection, which leaves the closed one as the only
       // wrong argument of the invoke.
       Function ping(open, "RFC_PING");
       RFC_CONNECTION_HANDLE closed = open_connection();
       RfcCloseConnection(closed, nullptr);
       return RfcInvoke(closed, ping.get(), nullptr);
     },
     RFC_INVALID_HANDLE},
    {"unknown data container", [](RFC_CONNECTION_HANDLE) { return set_chars(bogus_container(), "X", "1"); },
     RFC_INVALID_HANDLE},
    {"connection used as data container",
     [](RFC_CONNECTION_HANDLE open) { return set_chars(reinterpret_cast<DATA_CONTAINER_HANDLE>(open), "X", "1"); },
     RFC_INVALID_HANDLE},
    {"function destroyed twice",
     [](RFC_CONNECTION_HANDLE open) {
       Function ping(open, "RFC_PING");
       // release() takes the handle out of the wrapper; otherwise its destructor would destroy the
       // function once more and the counter would rise by two.
       RFC_FUNCTION_HANDLE handle = ping.release();
       RfcDestroyFunction(handle, nullptr);
       return RfcDestroyFunction(handle, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"destroyed function to invoke",
     [](RFC_CONNECTION_HANDLE open) {
       Function ping(open, "RFC_PING");
       RFC_FUNCTION_HANDLE handle = ping.release();
       RfcDestroyFunction(handle, nullptr);
       return RfcInvoke(open, handle, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"table of a destroyed function",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       // The table handle is taken while the function is alive; destroying the function must end
       // the handles to its tables too.
       RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
       RfcDestroyFunction(echo.release(), nullptr);
       return as_rc(RfcAppendNewRow(rows, nullptr));
     },
     RFC_INVALID_HANDLE},
    {"row of a destroyed function",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       // Goes one level deeper than the entry above: the row belongs to a table, which belongs to
       // the destroyed function.
       RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table_of(echo.get(), "ROWS"), nullptr);
       RfcDestroyFunction(echo.release(), nullptr);
       return set_chars(row, "CARRID", "LH");
     },
     RFC_INVALID_HANDLE},
    {"row handle that fell out of the ring",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
       RFC_STRUCTURE_HANDLE first = RfcAppendNewRow(rows, nullptr);
       // The first row plus 64 more make 65 handles, one more than a table keeps, so only the
       // first one has dropped out here.
       for (int i = 0; i < 64; ++i) RfcAppendNewRow(rows, nullptr);
       return set_chars(first, "CARRID", "LH");
     },
     RFC_INVALID_HANDLE},
    {"row handle after the rows were replaced",
     [](RFC_CONNECTION_HANDLE open) {
       Function generate(open, "GENERATE_ROWS");
       RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table_of(generate.get(), "ROWS"), nullptr);
       // The invoke fills ROWS with three new rows, which ends the handle to the row appended
       // before it.
       set_chars(generate.get(), "ROWCOUNT", "3");
       RfcInvoke(open, generate.get(), nullptr);
       return set_chars(row, "CARRID", "LH");
     },
     RFC_INVALID_HANDLE},
    {"structure of a destroyed function",
     [](RFC_CONNECTION_HANDLE open) {
       Function stfc(open, "STFC_STRUCTURE");
       RFC_STRUCTURE_HANDLE structure = nullptr;
       RfcGetStructure(stfc.get(), sap_text(u"IMPORTSTRUCT"), &structure, nullptr);
       RfcDestroyFunction(stfc.release(), nullptr);
       return set_chars(structure, "RFCCHAR1", "X");
     },
     RFC_INVALID_HANDLE},
    {"structure in a row that fell out of the ring",
     [](RFC_CONNECTION_HANDLE open) {
       Function detail(open, "Z_FLIGHT_GETDETAIL");
       RFC_TABLE_HANDLE bookings = table_of(detail.get(), "BOOKINGS");
       RFC_STRUCTURE_HANDLE customer = nullptr;
       // The structure is reached through a row handle, so it must stop working when that row's
       // handle drops out, although the row itself is still in the table.
       RfcGetStructure(RfcAppendNewRow(bookings, nullptr), sap_text(u"CUSTOMER"), &customer, nullptr);
       for (int i = 0; i < 64; ++i) RfcAppendNewRow(bookings, nullptr);
       return set_chars(customer, "NAME", "late");
     },
     RFC_INVALID_HANDLE},
    {"nested table of a row whose rows were replaced",
     [](RFC_CONNECTION_HANDLE open) {
       Function detail(open, "Z_FLIGHT_GETDETAIL");
       RFC_STRUCTURE_HANDLE booking = RfcAppendNewRow(table_of(detail.get(), "BOOKINGS"), nullptr);
       // The nested table has to be fetched before the invoke; the invoke replaces BOOKINGS and
       // with it the row that holds PASSENGERS.
       RFC_TABLE_HANDLE passengers = table_of(booking, "PASSENGERS");
       RfcInvoke(open, detail.get(), nullptr);
       return as_rc(RfcAppendNewRow(passengers, nullptr));
     },
     RFC_INVALID_HANDLE},
    {"row of returned rows after the next invoke",
     [](RFC_CONNECTION_HANDLE open) {
       Function detail(open, "Z_FLIGHT_GETDETAIL");
       RfcInvoke(open, detail.get(), nullptr);
       RFC_TABLE_HANDLE bookings = table_of(detail.get(), "BOOKINGS");
       // Rows count from 0, so this is the second booking.
       RfcMoveTo(bookings, 1, nullptr);
       RFC_STRUCTURE_HANDLE row = RfcGetCurrentRow(bookings, nullptr);
       // Shows that the handle worked until the next invoke, so the later failure comes from the
       // replaced rows and not from a wrong field or value.
       EXPECT_EQ(set_chars(row, "CLASS", "F"), RFC_OK);
       RfcInvoke(open, detail.get(), nullptr);
       return set_chars(row, "CLASS", "F");
     },
     RFC_INVALID_HANDLE},
    {"structure handle used as a table",
     [](RFC_CONNECTION_HANDLE open) {
       Function stfc(open, "STFC_STRUCTURE");
       RFC_STRUCTURE_HANDLE structure = nullptr;
       RfcGetStructure(stfc.get(), sap_text(u"IMPORTSTRUCT"), &structure, nullptr);
       unsigned count = 0;
       // The structure is alive and the count pointer is valid, so only the kind of handle can be
       // refused.
       return RfcGetRowCount(structure, &count, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"function handle to describe as a type",
     [](RFC_CONNECTION_HANDLE open) {
       Function stfc(open, "STFC_STRUCTURE");
       return as_rc(RfcDescribeType(stfc.get(), nullptr));
     },
     RFC_INVALID_HANDLE},
    {"null structure out-pointer",
     [](RFC_CONNECTION_HANDLE open) {
       Function stfc(open, "STFC_STRUCTURE");
       return RfcGetStructure(stfc.get(), sap_text(u"IMPORTSTRUCT"), nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null string length pointer",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       // A real buffer with its true length leaves the missing length pointer as the only wrong
       // argument.
       char16_t buffer[4];
       return RfcGetString(echo.get(), sap_text(u"P_STRING"), sap_text(buffer), 4, nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null xstring length pointer",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       SAP_RAW buffer[4];
       return RfcGetXString(echo.get(), sap_text(u"P_XSTRING"), buffer, 4, nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null bytes with a length",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       // The length of 2 matters here: the call is told to read two bytes from a null pointer.
       return RfcSetBytes(echo.get(), sap_text(u"P_BYTE"), nullptr, 2, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null type name buffer",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       return RfcGetTypeName(RfcGetRowType(table_of(echo.get(), "ROWS"), nullptr), nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null name of a parameter description",
     [](RFC_CONNECTION_HANDLE open) {
       RFC_PARAMETER_DESC desc{};
       return RfcGetParameterDescByName(describe(open, "RFC_PING"), nullptr, &desc, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"row handle used as a table",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table_of(echo.get(), "ROWS"), nullptr);
       // Index 0 would exist in a table of one row, so the refusal can't come from the position.
       return RfcMoveTo(row, 0, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"function handle used as a table",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       unsigned count = 0;
       return RfcGetRowCount(echo.get(), &count, nullptr);
     },
     RFC_INVALID_HANDLE},
    {"null row count pointer",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       return RfcGetRowCount(table_of(echo.get(), "ROWS"), nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null table out-pointer",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       return RfcGetTable(echo.get(), sap_text(u"ROWS"), nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null name",
     [](RFC_CONNECTION_HANDLE open) {
       Function echo(open, "ECHO_IMPORTS");
       char16_t buffer[4];
       return RfcGetChars(echo.get(), nullptr, sap_text(buffer), 4, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null parameter description",
     [](RFC_CONNECTION_HANDLE open) {
       return RfcGetParameterDescByIndex(describe(open, "RFC_PING"), 0, nullptr, nullptr);
     },
     RFC_INVALID_PARAMETER},
    {"null connection parameters",
     [](RFC_CONNECTION_HANDLE) {
       RFC_ERROR_INFO info{};
       // The function returns a handle, so the code is taken from the error info instead; the
       // count of 4 claims parameters that the null pointer doesn't have.
       EXPECT_EQ(RfcOpenConnection(nullptr, 4, &info), nullptr);
       return info.code;
     },
     RFC_INVALID_PARAMETER},
};

class MisuseTest : public SimulatorTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(MisuseTest, AnsweredAndCountedOnce) {
  Connection connection;
  // Taken after the connection is open, so that only what the action does is measured.
  const unsigned long before = rfcsim_misuse();
  EXPECT_EQ(GetParam().action(connection.get()), GetParam().expected);
  EXPECT_EQ(rfcsim_misuse(), before + 1);
  EXPECT_EQ(RfcPing(connection.get(), nullptr), RFC_OK) << "the stand-in goes on working";
}

INSTANTIATE_TEST_SUITE_P(Handles, MisuseTest, ::testing::ValuesIn(kCases));

// A TEST_F may use the parameterized fixture as long as it never calls GetParam(), which has no
// value here.
TEST_F(MisuseTest, CorrectUseCountsNoMisuseAndLeavesNothingAlive) {
  {
    // The inner block ends the wrappers before the counts are read again. They go in reverse
    // order, the function first and then its connection.
    Connection connection;
    Function echo(connection.get(), "ECHO_IMPORTS");
    append_row(table_of(echo.get(), "ROWS"), {{"CARRID", "LH"}});
    ASSERT_EQ(RfcInvoke(connection.get(), echo.get(), nullptr), RFC_OK);
    EXPECT_EQ(rfcsim_live("connection"), 1);
    EXPECT_EQ(rfcsim_live("function"), 1);
  }
  EXPECT_EQ(rfcsim_live("connection"), 0);
  EXPECT_EQ(rfcsim_live("function"), 0);
  // Compares with zero and not with an earlier reading, so the counter has to be at zero when the
  // test starts.
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_live("table"), -1) << "unknown kinds answer -1";
}

// The 64 most recent row handles of a table stay valid.
TEST_F(MisuseTest, RecentRowHandlesStayValid) {
  Connection connection;
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
  std::vector<RFC_STRUCTURE_HANDLE> handles;
  // Each handle is used right after its append, which shows that it worked when it was new.
  for (int i = 0; i < 100; ++i) {
    handles.push_back(RfcAppendNewRow(rows, nullptr));
    ASSERT_EQ(set_chars(handles.back(), "SEATSMAX", std::to_string(i)), RFC_OK);
  }
  // Of 100 handles the last 64 are those from 36 to 99. Reading an earlier one would count as
  // misuse and break the check below.
  for (int i = 36; i < 100; ++i) EXPECT_EQ(rtrim(get_chars(handles[i], "SEATSMAX", 4)), std::to_string(i));
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

}  // namespace
}  // namespace rfcsim_test
