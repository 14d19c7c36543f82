/*
 * Sends LUWs to the SAP system and fetches, confirms or queries the IDs they travel under.
 * submit_luw chooses the transaction or the unit path by unit_type; both create a container, fill
 * it through invoke_calls and submit it. A sender calls new_luw_id first, then submit_luw, and
 * confirm_luw once the submit has succeeded. Nothing here stores an ID or retries.
 */
#include "client/transaction.h"

#include <memory>
#include <stdexcept>

#include "sdk/utils.h"

namespace sap_rfc {
namespace {

// A LUW's container, owned from the moment the SDK returns it.
template <class Handle, RFC_RC (*Destroy)(Handle, RFC_ERROR_INFO*)>
class Owned {
 public:
  // Null is accepted, so the result of a failed create can be wrapped before it is checked.
  explicit Owned(Handle handle) : handle_(handle) {}
  ~Owned() {
    // Unchecked: the container is given up whatever the SDK answers.
    if (handle_ != nullptr) Destroy(handle_, nullptr);
  }
  // A copy would destroy the same handle twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Handle get() const { return handle_; }

 private:
  Handle handle_;
};

using TransactionHandle = Owned<RFC_TRANSACTION_HANDLE, RfcDestroyTransaction>;
using UnitHandle = Owned<RFC_UNIT_HANDLE, RfcDestroyUnit>;

// The ID as the SDK's fixed array takes it; an ID of another length was not the system's.
template <std::size_t N>
void put_id(SAP_UC (&to)[N], const std::string& id) {
  const std::u16string text = utils::to_u16string(id);
  // N counts the terminating zero: RFC_TID has 25 elements, so an ID of 24 characters passes, and
  // one of 23 or 25 throws before anything is written.
  if (text.size() != N - 1) {
    throw std::invalid_argument("LUW ID '" + id + "' must have " + std::to_string(N - 1) + " characters");
  }
  utils::putText(to, text);
}

std::u16string name_16(const std::string& name, const char* what) {
  // The SDK reads a name up to its first zero, so an embedded one would cut it short and address
  // another function or queue.
  if (name.find('\0') != std::string::npos) throw std::invalid_argument(std::string(what) + " contains U+0000");
  return utils::to_u16string(name);
}

// The calls' function handles live until the submit: whether the SDK copies
// a transaction's data at RfcInvokeInTransaction is not documented.
using Calls = std::vector<std::unique_ptr<FunctionCall>>;

// Takes the calls in the LUW's order and writes each one's parameters before invoke adds it to the
// container. The caller must hold the returned vector until its submit has returned.
template <class Invoke>
Calls invoke_calls(Quillfen::Session& session, const Luw& luw, const WriteParameters& write, Invoke invoke) {
  Calls calls;
  for (const LuwCall& call : luw.calls) {
    calls.push_back(std::make_unique<FunctionCall>(session, name_16(call.function, "function name")));
    write(*calls.back(), call);
    invoke(calls.back()->handle());
  }
  return calls;
}

void submit_transaction(Quillfen::Session& session, const Luw& luw, const WriteParameters& write) {
  RFC_TID tid{};
  put_id(tid, luw.id);
  if (luw.queues.size() > 1) throw std::invalid_argument("a qRFC LUW goes into one queue");
  const std::u16string queue = luw.queues.empty() ? std::u16string() : name_16(luw.queues[0], "queue name");
  // A null name makes a plain tRFC transaction, a queue name a qRFC one. An empty text in
  // luw.queues counts as no queue.
  const SAP_UC* queue_name = queue.empty() ? nullptr : utils::sapuc(queue);
  SdkCall<RFC_TRANSACTION_HANDLE> created = SDK_CALL(RfcCreateTransaction, session.handle(), tid, queue_name);
  // The handle is taken before created is moved into talk, and owned before checked can throw.
  TransactionHandle transaction(created.result);
  session.talk(std::move(created)).checked();
  const Calls calls = invoke_calls(session, luw, write, [&](RFC_FUNCTION_HANDLE function) {
    SDK_CHECK(RfcInvokeInTransaction, transaction.get(), function);
  });
  session.wait_for_server("RfcSubmitTransaction", [&] { return SDK_CALL(RfcSubmitTransaction, transaction.get()); })
      .checked();
}

void submit_unit(Quillfen::Session& session, const Luw& luw, const WriteParameters& write) {
  RFC_UNITID uid{};
  put_id(uid, luw.id);
  std::vector<std::u16string> names;
  for (const std::string& queue : luw.queues) names.push_back(name_16(queue, "queue name"));
  std::vector<const SAP_UC*> queues;
  // Pointers are taken only once names is complete: a growing vector moves its strings, and a
  // short string keeps its characters inside itself, so an earlier pointer would dangle.
  for (const std::u16string& name : names) queues.push_back(utils::sapuc(name));
  RFC_UNIT_ATTRIBUTES attributes{};  // empty: the library fills its defaults
  RFC_UNIT_IDENTIFIER identifier{};
  SdkCall<RFC_UNIT_HANDLE> created = SDK_CALL(RfcCreateUnit, session.handle(), uid, queues.data(),
                                              static_cast<unsigned>(queues.size()), &attributes, &identifier);
  UnitHandle unit(created.result);
  session.talk(std::move(created)).checked();
  // The type comes from the queues, not from the LUW's own field: a LUW marked 'T' that lists a
  // queue gets 'Q' and throws here, before a call is added or submitted.
  if (static_cast<char>(identifier.unitType) != luw.unit_type) {
    throw std::logic_error(std::string("the system made unit ") + luw.id + " of type " +
                           static_cast<char>(identifier.unitType) + ", not " + luw.unit_type);
  }
  const Calls calls = invoke_calls(
      session, luw, write, [&](RFC_FUNCTION_HANDLE function) { SDK_CHECK(RfcInvokeInUnit, unit.get(), function); });
  session.wait_for_server("RfcSubmitUnit", [&] { return SDK_CALL(RfcSubmitUnit, unit.get()); }).checked();
}

RFC_UNIT_IDENTIFIER identifier_of(const std::string& unit_id, char unit_type) {
  // This also refuses 0, which marks a tRFC or qRFC LUW.
  if (unit_type != 'T' && unit_type != 'Q') throw std::invalid_argument("a unit's type is 'T' or 'Q'");
  RFC_UNIT_IDENTIFIER identifier{};
  identifier.unitType = static_cast<SAP_UC>(unit_type);
  put_id(identifier.unitID, unit_id);
  return identifier;
}

}  // namespace

// The flag must suit the later submit, since put_id refuses a unit ID for a transaction and a TID
// for a unit.
std::string new_luw_id(Quillfen::Session& session, bool unit) {
  if (unit) {
    RFC_UNITID uid{};
    session.talk(SDK_CALL(RfcGetUnitID, session.handle(), uid)).checked();
    return utils::fromSAPUC(uid);
  }
  RFC_TID tid{};
  session.talk(SDK_CALL(RfcGetTransactionID, session.handle(), tid)).checked();
  return utils::fromSAPUC(tid);
}

void submit_luw(Quillfen::Session& session, const Luw& luw, const WriteParameters& write) {
  if (luw.unit_type == 0) {
    submit_transaction(session, luw, write);
  } else {
    submit_unit(session, luw, write);
  }
}

// Call this only after a submit that succeeded: once the system has forgotten the ID, a resend
// under it would run as a new LUW.
void confirm_luw(Quillfen::Session& session, const Luw& luw) {
  if (luw.unit_type == 0) {
    RFC_TID tid{};
    put_id(tid, luw.id);
    session.talk(SDK_CALL(RfcConfirmTransactionID, session.handle(), tid)).checked();
    return;
  }
  RFC_UNIT_IDENTIFIER identifier = identifier_of(luw.id, luw.unit_type);
  session.talk(SDK_CALL(RfcConfirmUnit, session.handle(), &identifier)).checked();
}

std::string unit_state(Quillfen::Session& session, const std::string& unit_id, char unit_type) {
  RFC_UNIT_IDENTIFIER identifier = identifier_of(unit_id, unit_type);
  RFC_UNIT_STATE state = RFC_UNIT_NOT_FOUND;
  session.talk(SDK_CALL(RfcGetUnitState, session.handle(), &identifier, &state)).checked();
  switch (state) {
    case RFC_UNIT_IN_PROCESS: return "in_process";
    case RFC_UNIT_COMMITTED: return "committed";
    case RFC_UNIT_ROLLED_BACK: return "rolled_back";
    case RFC_UNIT_CONFIRMED: return "confirmed";
    default: return "not_found";
  }
}

}  // namespace sap_rfc
