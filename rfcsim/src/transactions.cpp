// The SDK's calls that send LUWs into the system: tRFC and qRFC transactions
// and bgRFC units. A LUW's calls run as one unit (one failing keeps none of
// them), once per ID until the sender confirms it; a submit of an ID the
// system holds is a duplicate and runs nothing.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <utility>

#include "builtins.h"
#include "call.h"
#include "idoc.h"
#include "luws.h"
#include "sapnwrfc.h"
#include "state.h"
#include "text.h"

using namespace rfcsim;

namespace {

constexpr const char* kTransactionHandle = "RFC_TRANSACTION_HANDLE";
constexpr const char* kUnitHandle = "RFC_UNIT_HANDLE";
// new_id's first four fields make these 24 digits (8 + 4 + 8 + 4); the random field adds 8 for the
// 32 of a unit ID.
constexpr std::size_t kTidLength = 24;
constexpr std::size_t kUnitIdLength = 32;
// TRFCQIN-QNAME is CHAR 24; the stand-in holds bgRFC queue names to the same length.
constexpr std::size_t kQueueNameLength = 24;

// A client connection that may make a call now.
RFC_RC client_connection(Call& call, const void* handle, Connection*& out) {
  // A connection the library closed after a failure is not found here, so later calls on it end as
  // calls on an invalid handle.
  out = call.state().connection(handle);
  if (out == nullptr) return call.invalid_handle(kConnectionHandle);
  // An RfcInvoke waits without the state lock, so another thread can get here while the connection
  // is in the middle of a call.
  if (out->busy) return call.in_use(kConnectionInUse);
  if (out->registration) {
    return call.fail(RFC_NOT_SUPPORTED,
                     "The connection is a registered server: it receives LUWs, it does not send them");
  }
  // A call now follows the last RfcInvoke, so a late cancel no longer belongs to that one. A call
  // refused above leaves the mark as it was.
  out->just_ended = false;
  return RFC_OK;
}

bool closes_connection(RFC_RC rc) {
  // Codes left out, such as RFC_INVALID_PARAMETER or RFC_ILLEGAL_STATE, leave the connection open
  // for the next call.
  return rc == RFC_ABAP_MESSAGE || rc == RFC_ABAP_RUNTIME_FAILURE || rc == RFC_COMMUNICATION_FAILURE ||
         rc == RFC_CLOSED || rc == RFC_CANCELED || rc == RFC_TIMEOUT;
}

// A failure of a call that talks to the system ends the session as the real one would.
RFC_RC lost_on(Call& call, const void* connection_handle, RFC_RC rc) {
  // Looked up again by handle, because it may be unknown or closed already; then there is nothing
  // to close and rc passes through unchanged. A busy connection stays open, since an RfcInvoke in
  // another thread still uses it.
  Connection* connection = call.state().connection(connection_handle);
  if (connection != nullptr && !connection->busy && closes_connection(rc)) call.state().close_connection(connection);
  return rc;
}

// A fault injected after the call's work: the system did it, the answer is lost.
RFC_RC answer(Call& call, Api api, const void* connection_handle) {
  // take_late_fault sets rc only as part of a pending fault; without one the call simply succeeds.
  // With one, what the caller did to the record table stays done, and only the result is turned
  // into a failure.
  RFC_RC rc = RFC_OK;
  if (!call.state().take_late_fault(api, rc)) return call.ok();
  call.fail(rc, group_for(rc), "RFCSIM_INJECTED",
            std::string("rfcsim: injected failure of ") + api_name(api) + " after the system did its work");
  return lost_on(call, connection_handle, rc);
}

// Like ABAP's: host (8), process (4), time (8) and counter (4) as hex digits;
// a unit ID adds eight random ones.
std::string new_id(std::size_t length) {
  // Neither static has a lock of its own; they rely on the state lock being held for the length of
  // an SDK call. The counter's low 16 bits tell apart the IDs one process makes within the same
  // second.
  static unsigned counter = 0;
  static std::mt19937 random{std::random_device{}()};
  char text[48];
  std::snprintf(text, sizeof text, "%08X%04X%08X%04X%08X", 0x7F000001u, static_cast<unsigned>(getpid()) & 0xFFFFu,
                static_cast<unsigned>(std::time(nullptr)), counter++ & 0xFFFFu, static_cast<unsigned>(random()));
  // The text has exactly 32 digits, so length may be at most 32. A length of 24 cuts it after the
  // counter and drops the random digits.
  return std::string(text, length);
}

// Callers run check_id first, so the text is plain ASCII and each unit becomes one byte. The
// result is the key under which the record table finds a LUW.
std::string id_text(const SAP_UC* id) {
  return utf8(sdk_text(id));
}

RFC_RC check_id(Call& call, const SAP_UC* id, std::size_t length, const char* what) {
  if (id == nullptr) return call.null_argument(what);
  const u16view text = sdk_text(id);
  // The length must match exactly: a shorter ID is refused, not padded.
  if (text.size() != length) {
    return call.fail(RFC_INVALID_PARAMETER, std::string(what) + " must have " + std::to_string(length) +
                                                " characters, not " + std::to_string(text.size()));
  }
  for (char16_t unit : text) {
    // The range test has to come first: isalnum is undefined for values that do not fit an
    // unsigned char. Any ASCII letter or digit passes, not just the hex digits that new_id makes.
    if (unit > 0x7F || !std::isalnum(static_cast<int>(unit))) {
      return call.fail(RFC_INVALID_PARAMETER,
                       std::string(what) + " '" + utf8(text) + "' holds a character that is no letter or digit");
    }
  }
  return RFC_OK;
}

RFC_RC check_queue(Call& call, const SAP_UC* name, std::string& out) {
  if (name == nullptr) return call.null_argument("queueNames");
  const u16view text = sdk_text(name);
  // An empty name is an error here; RfcCreateTransaction, where an empty name means no queue,
  // sorts that case out before it calls.
  if (text.empty() || text.size() > kQueueNameLength) {
    return call.fail(RFC_INVALID_PARAMETER, "Queue name '" + utf8(text) + "' must have 1 to " +
                                                std::to_string(kQueueNameLength) + " characters");
  }
  out = utf8(text);
  return RFC_OK;
}

// The ID alone is not the key: the same 32 characters as a 'T' unit and as a 'Q' unit are two
// LUWs. Transactions are confirmed with unit type 0.
LuwRecord* find_record(std::vector<LuwRecord>& records, const std::string& id, char unit_type) {
  for (LuwRecord& record : records) {
    if (record.id == id && record.unit_type == unit_type) return &record;
  }
  return nullptr;
}

LuwRecord& record_of(std::vector<LuwRecord>& records, const LuwHandle& luw) {
  // An ID seen before keeps the kind and queues of its first submit, even if the new handle names
  // other queues.
  if (LuwRecord* found = find_record(records, luw.luw_id, luw.unit_type)) return *found;
  LuwRecord record;
  record.id = luw.luw_id;
  record.kind = luw.kind;
  record.unit_type = luw.unit_type;
  record.queues = luw.queues;
  records.push_back(std::move(record));
  // The reference points into the vector, so it holds only until another record is added.
  return records.back();
}

// The outcome of a LUW's run: RFC_OK, or the first call that failed.
struct Run {
  Outcome outcome;
  std::string function;
};

// Each call on a copy of its data: a LUW submitted again after a failure
// sends the same data again.
Run run_calls(const LuwHandle& luw, Connection& connection) {
  // One memory serves all calls of the LUW, so a later call works with what an earlier one left
  // there; it is gone when the run ends.
  SessionMemory memory;  // a LUW runs in a session of its own
  for (const auto& call : luw.calls) {
    // This copy gets no handle in the registry, hence the id 0. Results written to it are dropped
    // with it: a LUW returns no data to the sender.
    FunctionData data(*call->desc, 0);
    data.params = call->params;
    data.raw_texts = call->raw_texts;
    data.was_set = call->was_set;
    // The system pointer cannot be null here, because add_call refuses functions whose description
    // has none.
    InvokeContext context{data, *call->desc->system, connection.session.user, &connection.session, &memory};
    Outcome outcome = run_behaviour(context);
    // The first failure ends the run, and the calls after it are not started. With three calls of
    // which the second fails, the third never runs and the Run names the second.
    if (outcome.rc != RFC_OK) return {std::move(outcome), utf8(call->desc->name)};
  }
  return {};
}

// A LUW whose call failed keeps nothing; ABAP's error closes the connection.
// An exception that no one catches in a call in a LUW is a runtime error.
RFC_RC failed_luw(Call& call, Connection& connection, const LuwHandle& luw, const Run& run) {
  const Outcome& outcome = run.outcome;
  // An ABAP message keeps its code; every other failure, an ABAP exception included, is reported
  // as a runtime failure. Both codes are among those that close a connection.
  const RFC_RC rc = outcome.rc == RFC_ABAP_MESSAGE ? RFC_ABAP_MESSAGE : RFC_ABAP_RUNTIME_FAILURE;
  call.fail(rc, group_for(rc), outcome.key,
            run.function + " failed in LUW " + luw.luw_id + ": " + outcome.message + "; the LUW was rolled back");
  // The message's class, number and variables fit only this code, and info is null when the
  // program passed no error structure.
  if (RFC_ERROR_INFO* info = call.info(); info != nullptr && rc == RFC_ABAP_MESSAGE)
    set_abap_message(*info, outcome.abap);
  // From here on the LUW handle refers to a closed connection, so submitting it again fails. To
  // resend, the program creates a new LUW with the same ID on a new connection.
  call.state().close_connection(&connection);
  return rc;
}

std::vector<std::string> function_names(const LuwHandle& luw) {
  std::vector<std::string> names;
  for (const auto& call : luw.calls) names.push_back(utf8(call->desc->name));
  return names;
}

// Whether the system holds the ID: it ran, or a 'Q' unit waits in its queues.
bool held(const LuwRecord& record) {
  // Rolled-back and confirmed records stay in the table but are not held, so a submit of their ID
  // runs the calls again.
  return record.state == RFC_UNIT_COMMITTED || record.state == RFC_UNIT_IN_PROCESS;
}

// Under the record table's lock: a duplicate runs nothing, the rest runs now
// (a 'Q' unit's scheduler runs it at once, unless the unit is locked).
RFC_RC submit(Call& call, Api api, LuwHandle& luw) {
  Connection* connection = nullptr;
  // The connection is checked at submit time, not just at creation: it may have been closed or
  // become busy since the LUW was created.
  if (const RFC_RC rc = client_connection(call, reinterpret_cast<const void*>(luw.connection), connection);
      rc != RFC_OK) {
    return rc;
  }
  // Refused before a record is made, so an empty LUW leaves no trace in the table.
  if (luw.calls.empty()) return call.fail(RFC_ILLEGAL_STATE, "The LUW " + luw.luw_id + " has no function call");
  // Set before the run and kept even if it fails: add_call then takes no more calls. Submitting
  // the same handle again is still allowed.
  luw.submitted = true;
  // Looking up the ID, deciding and running happen in one update, so two submits of the same ID
  // cannot both find it not held and run it twice.
  Run run = call.state().luw_table.update([&](std::vector<LuwRecord>& records) {
    LuwRecord& record = record_of(records, luw);
    // Duplicates count as well. A submit that fails, one that succeeds and a repeat of it give
    // submits 3 and executions 1.
    ++record.submits;
    // An empty Run reads as success, so the sender of a duplicate gets the same answer as for the
    // first submit.
    if (held(record)) return Run{};
    record.functions = function_names(luw);
    // The ID may have been confirmed earlier; this submit starts a new round that needs its own
    // confirm.
    record.confirmed = false;
    // Only 'Q' units can be locked. The unit waits without running, and as held() counts this
    // state, another submit of it is a duplicate.
    if (luw.locked) {
      record.state = RFC_UNIT_IN_PROCESS;
      return Run{};
    }
    // The IDocs that inbound processing stored in a LUW that fails go with it.
    const std::size_t idocs_before = idoc_count();
    Run done = run_calls(luw, *connection);
    if (done.outcome.rc != RFC_OK) forget_idocs_after(idocs_before);
    // Rolled back rather than removed: RfcGetUnitState can report the failure, and the same ID may
    // be submitted again.
    record.state = done.outcome.rc == RFC_OK ? RFC_UNIT_COMMITTED : RFC_UNIT_ROLLED_BACK;
    if (done.outcome.rc == RFC_OK) ++record.executions;
    return done;
  });
  // A 'Q' unit is in its queues once submitted: its run's failure shows in its state.
  if (run.outcome.rc != RFC_OK && luw.unit_type != 'Q') return failed_luw(call, *connection, luw, run);
  // A late fault strikes when the record is already written. After a committed run the sender sees
  // a failure, yet a resend of the ID is a duplicate, which is how a program's recovery from a
  // lost answer can be tried out.
  return answer(call, api, reinterpret_cast<const void*>(luw.connection));
}

// The sender's confirm: the system forgets the ID, so that it would run again.
RFC_RC confirm(Call& call, Api api, const void* connection_handle, const std::string& id, char unit_type) {
  Connection* connection = nullptr;
  if (const RFC_RC rc = client_connection(call, connection_handle, connection); rc != RFC_OK) return rc;
  call.state().luw_table.update([&](std::vector<LuwRecord>& records) {
    LuwRecord* record = find_record(records, id, unit_type);
    // Unknown, waiting, rolled-back and already confirmed IDs are left alone, and the confirm
    // still succeeds, so repeating one does no harm. The 0 is a dummy result for update.
    if (record == nullptr || record->state != RFC_UNIT_COMMITTED) return 0;
    // The record is marked, not erased, so its state can still be asked for; held() no longer
    // covers it, and a new submit of the ID would run.
    record->state = RFC_UNIT_CONFIRMED;
    record->confirmed = true;
    return 0;
  });
  return answer(call, api, connection_handle);
}

// run() for the calls that talk to the system: an injected failure that ends
// a session closes the connection.
template <typename Body>
RFC_RC run_on(Api api, const void* connection_handle, RFC_ERROR_INFO* info, Body body) {
  Call call(api, info);
  // An injected failure of this kind skips the body, so the system has done nothing. Faults that
  // come after the work are taken in answer() instead.
  if (call.injected()) return lost_on(call, connection_handle, call.injected_rc());
  return guarded(call, body);
}

// Gives null for an unknown LUW handle; lost_on then finds no connection to close. The flag
// chooses between units and transactions.
const void* connection_of(Call& call, const void* handle, bool unit) {
  const LuwHandle* luw = call.state().luw_handles.find(handle, unit);
  return luw != nullptr ? reinterpret_cast<const void*>(luw->connection) : nullptr;
}

RFC_RC add_call(Call& call, LuwHandle* luw, RFC_FUNCTION_HANDLE funcHandle, const char* handle_type) {
  if (luw == nullptr) return call.invalid_handle(handle_type);
  // What was submitted must stay as it was, since a resubmit of this handle has to send the same
  // calls.
  if (luw->submitted) return call.fail(RFC_ILLEGAL_STATE, "The LUW " + luw->luw_id + " was submitted already");
  FunctionData* function = call.state().function(funcHandle);
  if (function == nullptr) return call.invalid_handle(kDataContainer);
  if (call.state().invoking(function->id)) return call.in_use(kContainerInUse);
  // run_calls needs the description's system to run the function, so a function without one is
  // turned away now instead of at submit.
  if (function->desc->system == nullptr) {
    return call.fail(RFC_NOT_SUPPORTED, "rfcsim does not simulate LUWs with a description built by the program (" +
                                            utf8(function->desc->name) + ")");
  }
  // The LUW takes its own copy, so the program may refill or destroy its function handle right
  // after this call. The copy still points to the description, which stays alive even when another
  // system is installed.
  auto copy = std::make_unique<FunctionData>(*function->desc, 0);
  copy->params = function->params;
  copy->raw_texts = function->raw_texts;
  copy->was_set = function->was_set;
  luw->calls.push_back(std::move(copy));
  return call.ok();
}

RFC_RC destroy(Call& call, const void* handle, bool unit) {
  LuwHandle* luw = call.state().luw_handles.find(handle, unit);
  if (luw == nullptr) return call.invalid_handle(unit ? kUnitHandle : kTransactionHandle);
  // luw must not be used after this. The record table is untouched: destroying a handle does not
  // confirm the LUW, and an ID that ran remains a duplicate.
  call.state().luw_handles.remove(*luw);
  return call.ok();
}

RFC_RC create_unit_luw(Call& call, RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* uid, const SAP_UC* queueNames[],
                       unsigned queueNameCount, const RFC_UNIT_ATTRIBUTES* unitAttr, RFC_UNIT_IDENTIFIER* identifier,
                       RFC_UNIT_HANDLE& out) {
  Connection* connection = nullptr;
  if (const RFC_RC rc = client_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
  if (const RFC_RC rc = check_id(call, uid, kUnitIdLength, "uid"); rc != RFC_OK) return rc;
  if (identifier == nullptr) return call.null_argument("identifier");
  // A null array is fine with a count of 0, which makes a unit without queues.
  if (queueNames == nullptr && queueNameCount > 0) return call.null_argument("queueNames");
  auto luw = std::make_unique<LuwHandle>();
  // One bad name refuses the whole unit. Nothing has been registered or written to identifier by
  // then, so there is nothing to undo.
  for (unsigned i = 0; i < queueNameCount; ++i) {
    std::string name;
    if (const RFC_RC rc = check_queue(call, queueNames[i], name); rc != RFC_OK) return rc;
    luw->queues.push_back(std::move(name));
  }
  luw->unit = true;
  luw->connection = reinterpret_cast<std::uintptr_t>(rfcHandle);
  luw->luw_id = id_text(uid);
  luw->kind = LuwKind::BackgroundUnit;
  // The queue count alone decides the type: 0 queues make a 'T' unit, 1 or more a 'Q' unit.
  luw->unit_type = queueNameCount == 0 ? 'T' : 'Q';
  // The lock attribute is ignored for a 'T' unit, which has no queue to wait in and runs at
  // submit.
  luw->locked = unitAttr != nullptr && unitAttr->lock != 0 && luw->unit_type == 'Q';
  // The program passes this identifier to RfcConfirmUnit and RfcGetUnitState, so it must carry the
  // type as well as the ID; together they find the record.
  identifier->unitType = static_cast<SAP_UC>(luw->unit_type);
  copy_fixed(identifier->unitID, sdk_text(uid));
  out = as_handle<RFC_UNIT_HANDLE>(call.state().luw_handles.add(std::move(luw)));
  return call.ok();
}

RFC_RC check_identifier(Call& call, const RFC_UNIT_IDENTIFIER* identifier) {
  if (identifier == nullptr) return call.null_argument("identifier");
  // With only these two values let through, callers can narrow the type to char without loss.
  if (identifier->unitType != 'T' && identifier->unitType != 'Q') {
    return call.fail(RFC_INVALID_PARAMETER, "The unit type must be 'T' or 'Q'");
  }
  return check_id(call, identifier->unitID, kUnitIdLength, "unitID");
}

}  // namespace

extern "C" {

RFC_RC RfcGetTransactionID(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, RFC_ERROR_INFO* errorInfo) {
  return run_on(Api::RfcGetTransactionID, rfcHandle, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = client_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    if (tid == nullptr) return call.null_argument("tid");
    std::u16string text;
    // The result needs no check, as new_id gives ASCII digits only. No record is made either: the
    // system learns of the ID at submit.
    utf8_to_utf16(new_id(kTidLength), text);
    // tid is a plain pointer here, so its capacity is spelled out: 24 characters and the
    // terminating zero.
    copy_fixed(u16(tid), kTidLength + 1, text);
    return call.ok();
  });
}

RFC_TRANSACTION_HANDLE RfcCreateTransaction(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, const SAP_UC* queueName,
                                            RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_TRANSACTION_HANDLE>(
      Api::RfcCreateTransaction, errorInfo, [&](Call& call, RFC_TRANSACTION_HANDLE& out) {
        Connection* connection = nullptr;
        if (const RFC_RC rc = client_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
        if (const RFC_RC rc = check_id(call, tid, kTidLength, "tid"); rc != RFC_OK) return rc;
        auto luw = std::make_unique<LuwHandle>();
        // Null and empty both mean a transaction without a queue; a name makes it a queued one.
        if (queueName != nullptr && queueName[0] != 0) {
          std::string name;
          if (const RFC_RC rc = check_queue(call, queueName, name); rc != RFC_OK) return rc;
          luw->queues.push_back(std::move(name));
          luw->kind = LuwKind::Queued;
        }
        luw->connection = reinterpret_cast<std::uintptr_t>(rfcHandle);
        luw->luw_id = id_text(tid);
        out = as_handle<RFC_TRANSACTION_HANDLE>(call.state().luw_handles.add(std::move(luw)));
        return call.ok();
      });
}

RFC_RC RfcInvokeInTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_FUNCTION_HANDLE funcHandle,
                              RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInvokeInTransaction, errorInfo, [&](Call& call) {
    // Nothing runs yet: the call is only stored in the LUW. As the system is not involved, this
    // goes through run, not run_on.
    return add_call(call, call.state().luw_handles.find(tHandle, false), funcHandle, kTransactionHandle);
  });
}

RFC_RC RfcSubmitTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo) {
  Call call(Api::RfcSubmitTransaction, errorInfo);
  // run_on wants the connection handle up front, but here it is known only through the LUW, which
  // can be looked up once the Call exists.
  if (call.injected()) return lost_on(call, connection_of(call, tHandle, false), call.injected_rc());
  return guarded(call, [&](Call& call) {
    LuwHandle* luw = call.state().luw_handles.find(tHandle, false);
    if (luw == nullptr) return call.invalid_handle(kTransactionHandle);
    return submit(call, Api::RfcSubmitTransaction, *luw);
  });
}

RFC_RC RfcConfirmTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo) {
  Call call(Api::RfcConfirmTransaction, errorInfo);
  if (call.injected()) return lost_on(call, connection_of(call, tHandle, false), call.injected_rc());
  return guarded(call, [&](Call& call) {
    LuwHandle* luw = call.state().luw_handles.find(tHandle, false);
    if (luw == nullptr) return call.invalid_handle(kTransactionHandle);
    // The confirm goes over the connection the LUW was created on. If that one was closed,
    // RfcConfirmTransactionID can confirm the same ID over another.
    return confirm(call, Api::RfcConfirmTransaction, reinterpret_cast<const void*>(luw->connection), luw->luw_id, 0);
  });
}

RFC_RC RfcConfirmTransactionID(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, RFC_ERROR_INFO* errorInfo) {
  return run_on(Api::RfcConfirmTransactionID, rfcHandle, errorInfo, [&](Call& call) {
    // The ID comes straight from the program, so it is checked before it is used as a key; the
    // handle variant uses one checked at creation.
    if (const RFC_RC rc = check_id(call, tid, kTidLength, "tid"); rc != RFC_OK) return rc;
    return confirm(call, Api::RfcConfirmTransactionID, rfcHandle, id_text(tid), 0);
  });
}

RFC_RC RfcDestroyTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyTransaction, errorInfo, [&](Call& call) { return destroy(call, tHandle, false); });
}

RFC_RC RfcGetUnitID(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNITID uid, RFC_ERROR_INFO* errorInfo) {
  return run_on(Api::RfcGetUnitID, rfcHandle, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = client_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    if (uid == nullptr) return call.null_argument("uid");
    std::u16string text;
    utf8_to_utf16(new_id(kUnitIdLength), text);
    // Room for 32 characters and the terminating zero.
    copy_fixed(u16(uid), kUnitIdLength + 1, text);
    return call.ok();
  });
}

RFC_UNIT_HANDLE RfcCreateUnit(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNITID uid, const SAP_UC* queueNames[],
                              unsigned queueNameCount, const RFC_UNIT_ATTRIBUTES* unitAttr,
                              RFC_UNIT_IDENTIFIER* identifier, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_UNIT_HANDLE>(Api::RfcCreateUnit, errorInfo, [&](Call& call, RFC_UNIT_HANDLE& out) {
    return create_unit_luw(call, rfcHandle, uid, queueNames, queueNameCount, unitAttr, identifier, out);
  });
}

RFC_RC RfcInvokeInUnit(RFC_UNIT_HANDLE unitHandle, RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInvokeInUnit, errorInfo, [&](Call& call) {
    return add_call(call, call.state().luw_handles.find(unitHandle, true), funcHandle, kUnitHandle);
  });
}

RFC_RC RfcSubmitUnit(RFC_UNIT_HANDLE unitHandle, RFC_ERROR_INFO* errorInfo) {
  Call call(Api::RfcSubmitUnit, errorInfo);
  if (call.injected()) return lost_on(call, connection_of(call, unitHandle, true), call.injected_rc());
  return guarded(call, [&](Call& call) {
    LuwHandle* luw = call.state().luw_handles.find(unitHandle, true);
    if (luw == nullptr) return call.invalid_handle(kUnitHandle);
    return submit(call, Api::RfcSubmitUnit, *luw);
  });
}

RFC_RC RfcConfirmUnit(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNIT_IDENTIFIER* identifier, RFC_ERROR_INFO* errorInfo) {
  return run_on(Api::RfcConfirmUnit, rfcHandle, errorInfo, [&](Call& call) {
    if (const RFC_RC rc = check_identifier(call, identifier); rc != RFC_OK) return rc;
    // Works from the identifier alone, so a unit can be confirmed after its handle was destroyed,
    // or over another connection.
    return confirm(call, Api::RfcConfirmUnit, rfcHandle, id_text(identifier->unitID),
                   static_cast<char>(identifier->unitType));
  });
}

RFC_RC RfcDestroyUnit(RFC_UNIT_HANDLE unitHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyUnit, errorInfo, [&](Call& call) { return destroy(call, unitHandle, true); });
}

RFC_RC RfcGetUnitState(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNIT_IDENTIFIER* identifier, RFC_UNIT_STATE* state,
                       RFC_ERROR_INFO* errorInfo) {
  return run_on(Api::RfcGetUnitState, rfcHandle, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = client_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    if (const RFC_RC rc = check_identifier(call, identifier); rc != RFC_OK) return rc;
    if (state == nullptr) return call.null_argument("state");
    const std::string id = id_text(identifier->unitID);
    const char type = static_cast<char>(identifier->unitType);
    *state = call.state().luw_table.update([&](std::vector<LuwRecord>& records) {
      const LuwRecord* record = find_record(records, id, type);
      // Records begin at submit, so a unit that was created but not submitted is reported as not
      // found, the same as an unknown ID.
      return record != nullptr ? record->state : RFC_UNIT_NOT_FOUND;
    });
    return call.ok();
  });
}

}  // extern "C"
