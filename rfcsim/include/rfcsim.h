/*
 * Control interface of rfcsim for tests: load a simulated system, inject
 * failures into SDK calls, read the counters, and play ABAP programs that
 * call registered servers. Exported with C linkage from
 * libsapnwrfc.so itself, so a process that loaded the library (through
 * quillfen or directly) reaches it with dlopen/ctypes.
 */
#ifndef RFCSIM_RFCSIM_H
#define RFCSIM_RFCSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the simulated system with the one described by the JSON text.
 * Returns 0 on success; on failure the old system stays, and
 * rfcsim_last_error() says why. Clears faults and counters either way on success. */
int rfcsim_load_system(const char* json);
const char* rfcsim_last_error(void);

/* Default system, no pending faults, counters zero; the server functions,
 * generic function and authorization handler installed are removed. */
void rfcsim_reset(void);

/* The nth call (1 = the next) from now of the named SDK function fails with rc. */
int rfcsim_fail(const char* function, unsigned nth, int rc);

/* The same, but the call first does its work in the system and then fails:
 * the answer is lost on its way back, as when the connection breaks after SAP
 * executed a LUW. For RfcSubmitTransaction, RfcSubmitUnit,
 * RfcConfirmTransaction, RfcConfirmTransactionID and RfcConfirmUnit. */
int rfcsim_fail_after(const char* function, unsigned nth, int rc);

unsigned long rfcsim_calls(const char* function);
/* Live handles of a kind: "connection" (client connections), "function" or
 * "registration" (registered servers); -1 for other kinds. */
long rfcsim_live(const char* kind);
unsigned long rfcsim_misuse(void);
/* Rows that RFC_READ_TABLE's selections went through since the last reset or
 * load: the rows of the primary index's range that the condition allows (or
 * of the whole table), until a call had ROWSKIPS + ROWCOUNT matching rows. */
unsigned long rfcsim_rows_read(void);

/* Every LUW the system received (tRFC, qRFC, bgRFC units), in the order it
 * first received each, as JSON text valid until the calling thread's next
 * call of it: [{"id", "kind": "transactional" | "queued" | "background_unit",
 * "unit_type" (units: "T" or "Q"), "queues": [...], "functions": [names in
 * order], "executions": committed runs, "submits": submits that reached the
 * system (duplicates included), "confirmed": true | false, "state":
 * "in_process" | "committed" | "rolled_back" | "confirmed"}, ...].
 * rfcsim_reset and a load empty it. */
const char* rfcsim_luws(void);
/* Keeps the system's record of LUWs in the file at path from now on, shared
 * by every process that names the same file (the file is locked for each
 * change), so that the system outlives a sender that is killed: a test's next
 * process resends into the same system. Null or "": in memory again (empty).
 * Returns 0, or 1 when the file cannot be opened (rfcsim_last_error says why).
 * rfcsim_reset and a load end it: back to the file that the environment
 * variable RFCSIM_LUW_FILE named when the process started, if any, else to
 * memory. */
int rfcsim_keep_luws(const char* path);

/* Plays an ABAP program that runs CALL FUNCTION function DESTINATION d, where
 * d is a destination of registered programs with program_id. imports_json is
 * an object of IMPORT, CHANGING and TABLES values (null or "": none). Waits up
 * to timeout_ms for a registration that is listening, then for its answer.
 * Returns JSON text, valid until the calling thread's next call of it:
 *   {"exports": {...}}, {"exception": {"key", "message"}},
 *   {"message": {"class", "type", "number", "v1", "v2", "v3", "v4", "text"}},
 *   {"system_failure": "text"}, {"communication_failure": "text"},
 *   or {"error": "text"} when the request itself is wrong (nothing was sent).
 * The call is an ABAP session of its own (a short report): it takes a free
 * registration, and the session ends after the answer, so that the
 * registration then gets RFC_CLOSED. Several threads may call at once. */
const char* rfcsim_call_server(const char* program_id, const char* function, const char* imports_json,
                               unsigned timeout_ms);
/* The same, with the calling ABAP user: caller_json is null or an object with
 * any of "user", "client", "sysid", "language" (default: the system's first
 * user and client, its sysid, E). */
const char* rfcsim_call_server_as(const char* program_id, const char* function, const char* imports_json,
                                  const char* caller_json, unsigned timeout_ms);
/* ABAP sessions. An ABAP program keeps the connection that its first call of a
 * destination opened until it ends, so one registration serves one session at
 * a time, for all its calls. rfcsim_open_abap_session gives a session towards
 * the program (a number > 0; 0 when refused: see rfcsim_last_error); no
 * registration is taken yet. */
long rfcsim_open_abap_session(const char* program_id);
/* The same, with the calling ABAP user (caller_json as for rfcsim_call_server_as). */
long rfcsim_open_abap_session_as(const char* program_id, const char* caller_json);
/* A call in the session, answered as rfcsim_call_server answers. The session's
 * first call takes a free registration and keeps it; its later calls go to the
 * same one (after a failure that closed it, the next call takes a new one).
 * A call that finds no registration free waits up to timeout_ms, then gets
 * {"communication_failure": "timeout during allocate: ..."}. {"error": ...}
 * for a session that is not open. */
const char* rfcsim_call_in_session(long session, const char* function, const char* imports_json, unsigned timeout_ms);
/* The session ends; the registration it holds gets RFC_CLOSED. 0, or 1 for a session not open. */
int rfcsim_close_abap_session(long session);
/* Plays an ABAP program that calls a registered program IN BACKGROUND TASK
 * (tRFC, or qRFC with a queue) or IN BACKGROUND UNIT (bgRFC): luw_json is
 * {"id": TID (24 characters) or unit ID (32), "kind": "transactional" |
 * "queued" | "background_unit", "queues": [...] (queued: one; a unit: none
 * for type 'T', some for type 'Q'), "calls": [{"function": name, "imports":
 * {...}}, ...]}. The LUW is handed to one registration as one call: the
 * check handler, the server functions in order, then commit (all returned
 * RFC_OK) or rollback. Sending the same ID again is SM58's retry. Returns
 * {"ok": true}, {"executed_before": true} (the check said RFC_EXECUTED), or
 * the failure forms of rfcsim_call_server (the first call that failed, or
 * SYSTEM_FAILURE naming a handler that failed). Without handlers installed
 * the functions run all the same. */
const char* rfcsim_send_luw(const char* program_id, const char* luw_json, unsigned timeout_ms);
/* The sender's confirm of a LUW sent before: reaches the confirm handler of a
 * registration; returns {"ok": true} or a failure form. */
const char* rfcsim_confirm_luw(const char* program_id, const char* id, unsigned timeout_ms);

/* Registrations under program_id that the gateway knows: open, and not
 * dropped by a restart of the gateway. */
unsigned rfcsim_registrations(const char* program_id);
/* Of those, the ones waiting in RfcListenAndDispatch for a call and held by no ABAP session. */
unsigned rfcsim_listening(const char* program_id);
/* The gateway restarts: every registration loses its connection, calls in
 * progress end with a communication failure. Returns the registrations dropped. */
unsigned rfcsim_restart_gateway(void);

/* The IDocs that IDOC_INBOUND_ASYNCHRONOUS stored since the last load or reset, as
 * JSON text valid until the calling thread's next call of it:
 *   [{"docnum", "status" ("53" posted, "51" error), "message",
 *     "control": {EDI_DC40 field: value}, "segments": [{"segnum", "segnam", "psgnum",
 *     "hlevel", "sdata"}]}] */
const char* rfcsim_idocs(void);
/* Keeps the stored IDocs in the file at path (created if need be; "" or null: in memory
 * again), so that processes that share the file see one system's IDocs, as they do its
 * LUW records. RFCSIM_IDOC_FILE names such a file at start-up. 0, or non-zero with
 * rfcsim_last_error(). */
int rfcsim_keep_idocs(const char* path);

#ifdef __cplusplus
}
#endif

#endif
